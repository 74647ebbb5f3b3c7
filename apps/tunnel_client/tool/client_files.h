// The configuration file (server URL) and the client's private key.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <memory>
#include <optional>
#include <string>

std::optional<std::string> readServerUrl();
bool loadPrivateKey(std::shared_ptr<velto::client::Context> context, std::string& key);
// Loads the key file into the connection; false (and why, on standard error)
// when the file cannot be read or holds no usable key.
bool setPrivateKeyFromFile(std::shared_ptr<velto::client::Context> context, velto::client::Connection& connection);
bool createConfigIfMissing();
bool createKeyIfMissing(std::shared_ptr<velto::client::Context> context);
