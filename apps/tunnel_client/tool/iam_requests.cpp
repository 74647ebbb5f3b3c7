// PLACEHOLDER
#include "iam_requests.h"
namespace IAM {
IAMResult IAMResult::success() { return IAMResult(true, 0, ""); }
IAMResult IAMResult::fromCoap(std::shared_ptr<velto::client::Coap>) { return {}; }
IAMResult IAMResult::fromVeltoException(const velto::client::VeltoException&) { return {}; }
IAMResult IAMResult::fromException(const std::exception&) { return {}; }
IAMResult IAMResult::fromMessage(const std::string& m) { return IAMResult(false, 0, m); }
void IAMResult::print(const std::string&) const {}
void IAMResult::printError() const {}
std::string pairingModeName(PairingMode) { return "None"; }
void User::print() const {}
std::unique_ptr<User> decodeUser(const nlohmann::json&) { return nullptr; }
PairingInfo decodePairingInfo(const nlohmann::json&) { return {}; }
Settings decodeSettings(const nlohmann::json&) { return {}; }
std::pair<IAMResult, std::unique_ptr<User>> getUserByPath(Conn, const std::string&) { return {}; }
std::pair<IAMResult, std::unique_ptr<User>> getMe(Conn) { return {}; }
std::pair<IAMResult, std::unique_ptr<User>> getUser(Conn, const std::string&) { return {}; }
std::pair<IAMResult, std::unique_ptr<PairingInfo>> getPairingInfo(Conn) { return {}; }
std::pair<IAMResult, std::unique_ptr<Settings>> getSettings(Conn) { return {}; }
std::pair<IAMResult, std::set<std::string>> listUsers(Conn) { return {}; }
std::pair<IAMResult, std::set<std::string>> listRoles(Conn) { return {}; }
std::pair<IAMResult, std::unique_ptr<User>> createUser(Conn, const std::string&) { return {}; }
IAMResult setFriendlyName(Conn, const std::string&) { return {}; }
IAMResult setUserPassword(Conn, const std::string&, const std::string&) { return {}; }
IAMResult setUserRole(Conn, const std::string&, const std::string&) { return {}; }
IAMResult setLocalOpenPairing(Conn, bool) { return {}; }
IAMResult setPasswordOpenPairing(Conn, bool) { return {}; }
} // namespace IAM
