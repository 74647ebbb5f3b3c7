// PLACEHOLDER
#include "connect_device.h"
std::shared_ptr<velto::client::Connection> connectDevice(std::shared_ptr<velto::client::Context>, Bookmark, bool) { return nullptr; }
void verifyDevice(std::shared_ptr<velto::client::Connection>, Bookmark) {}
void printMissingConfigHelp(const std::string&) {}
