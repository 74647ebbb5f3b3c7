// Connecting to the device of a bookmark and checking that it is the device
// the client paired with.
#pragma once

#include "bookmarks.h"
#include "wrapper/velto_client_objects.hpp"

#include <memory>
#include <string>

// Empty on failure; the reason has been printed.
std::shared_ptr<velto::client::Connection> connectDevice(std::shared_ptr<velto::client::Context> context,
                                                         Bookmark bookmark, bool waitForAttach);
void verifyDevice(std::shared_ptr<velto::client::Connection> connection, Bookmark bookmark);
void printMissingConfigHelp(const std::string& configPath);
