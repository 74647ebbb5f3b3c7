// The interactive IAM management commands and their menus.
#pragma once

#include "iam_requests.h"

#include <string>
#include <utility>

namespace IAM {

bool usersCommand(Conn connection);
bool rolesCommand(Conn connection);
bool getMeCommand(Conn connection);
bool getUserCommand(Conn connection);
bool setRoleCommand(Conn connection);
bool deleteUser(Conn connection);
bool createUserCommand(Conn connection);
bool configureOpenPairingCommand(Conn connection);

// The chosen number in [low, end), or -1 to quit (a "q", end of input, or a
// word that is not a number).
int promptNumber(const std::string& prompt, int low, int end);
bool yesNo(const std::string& question);
std::pair<IAMResult, std::string> pickRole(Conn connection, const std::string& heading);
std::pair<IAMResult, std::string> pickUser(Conn connection, const std::string& heading);
void printCoapStatus(const std::string& path, uint16_t status);
void printPrivilegesHint();
std::string randomPassword(size_t length);

} // namespace IAM
