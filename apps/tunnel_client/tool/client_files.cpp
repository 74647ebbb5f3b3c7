// PLACEHOLDER
#include "client_files.h"
std::optional<std::string> readServerUrl() { return std::nullopt; }
bool loadPrivateKey(std::shared_ptr<velto::client::Context>, std::string&) { return false; }
bool createConfigIfMissing() { return false; }
bool createKeyIfMissing(std::shared_ptr<velto::client::Context>) { return false; }
