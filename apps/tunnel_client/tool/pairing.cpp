// PLACEHOLDER
#include "pairing.h"
bool pairLocal(std::shared_ptr<velto::client::Context>, const std::string&) { return false; }
bool pairString(std::shared_ptr<velto::client::Context>, const std::string&) { return false; }
bool pairDirect(std::shared_ptr<velto::client::Context>, const std::string&) { return false; }
std::vector<LocalDevice> scanLocalDevices(std::shared_ptr<velto::client::Context>, int, const std::string&) { return {}; }
std::map<std::string, std::string> parsePairingString(const std::string&) { return {}; }
std::vector<std::string> splitString(const std::string&, char) { return {}; }
bool connectForPairing(std::shared_ptr<velto::client::Context>, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { return false; }
bool pairWithDevice(std::shared_ptr<velto::client::Connection>, const std::string&, const std::string&, const std::string&) { return false; }
bool handleAlreadyPaired(std::shared_ptr<velto::client::Connection>, const std::string&) { return false; }
bool pairLocalInitial(std::shared_ptr<velto::client::Connection>) { return false; }
bool pairLocalOpen(std::shared_ptr<velto::client::Connection>) { return false; }
bool promptPasswordInvite(std::shared_ptr<velto::client::Connection>, std::string, std::string) { return false; }
bool pairPasswordInvite(std::shared_ptr<velto::client::Connection>, const std::string&, const std::string&) { return false; }
bool promptPasswordOpen(std::shared_ptr<velto::client::Connection>, std::string) { return false; }
bool pairPasswordOpen(std::shared_ptr<velto::client::Connection>, const std::string&, const std::string&) { return false; }
bool finishPairing(std::shared_ptr<velto::client::Connection>, const std::string&) { return false; }
bool saveBookmarkAfterPairing(Bookmark&) { return false; }
