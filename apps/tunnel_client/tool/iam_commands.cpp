// PLACEHOLDER
#include "iam_commands.h"
namespace IAM {
bool usersCommand(Conn) { return false; }
bool rolesCommand(Conn) { return false; }
bool getMeCommand(Conn) { return false; }
bool getUserCommand(Conn) { return false; }
bool setRoleCommand(Conn) { return false; }
bool deleteUser(Conn) { return false; }
bool createUserCommand(Conn) { return false; }
bool configureOpenPairingCommand(Conn) { return false; }
int promptNumber(const std::string&, int, int) { return -1; }
bool yesNo(const std::string&) { return false; }
std::pair<IAMResult, std::string> pickRole(Conn, const std::string&) { return {}; }
std::pair<IAMResult, std::string> pickUser(Conn, const std::string&) { return {}; }
void printCoapStatus(const std::string&, uint16_t) {}
void printPrivilegesHint() {}
std::string randomPassword(size_t) { return {}; }
} // namespace IAM
