// PLACEHOLDER
#include "services.h"
std::string servicesPath(bool) { return {}; }
bool listServices(std::shared_ptr<velto::client::Connection>, bool) { return false; }
void getService(std::shared_ptr<velto::client::Connection>, const std::string&, bool) {}
void printService(const nlohmann::json&) {}
void printDeviceInfo(const IAM::PairingInfo&) {}
