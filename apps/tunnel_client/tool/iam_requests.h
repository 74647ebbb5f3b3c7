// The tool's side of the device's IAM resources: one function per CoAP
// request, the records decoded from the answers and the result record.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace IAM {

// The outcome of one operation. The factories keep the cases apart: fromCoap fills in the status
// and leaves the message empty, while fromException and fromMessage do the reverse. Success has
// neither.
class IAMResult {
public:
    IAMResult() = default;
    IAMResult(bool ok, uint16_t statusCode, std::string message)
        : ok_(ok), statusCode_(statusCode), message_(std::move(message)) {}

    static IAMResult success();
    static IAMResult fromCoap(std::shared_ptr<velto::client::Coap> coap);
    static IAMResult fromVeltoException(const velto::client::VeltoException& e);
    static IAMResult fromException(const std::exception& e);
    static IAMResult fromMessage(const std::string& message);

    bool ok() const { return ok_; }
    uint16_t statusCode() const { return statusCode_; }
    const std::string& message() const { return message_; }

    // "<operation>  succeeded." / "... failed." with details, on standard error.
    void print(const std::string& operation) const;
    // Nothing when ok; otherwise the message and a failing CoAP status.
    void printError() const;

private:
    // A default-constructed result counts as failed, so success has to be stated explicitly.
    bool ok_ = false;
    // Zero when the result did not come from a CoAP answer, which includes success.
    uint16_t statusCode_ = 0;
    std::string message_;
};

// The device sends modes as names, which decodeModes maps to these values. The numbers set the
// order inside a std::set<PairingMode>, so PasswordOpen comes first when Modes is iterated.
enum PairingMode : int {
    PasswordOpen = 1,
    LocalOpen = 2,
    PasswordInvite = 3,
    LocalInitial = 4,
};

std::string pairingModeName(PairingMode mode);

// Filled by decodePairingInfo from the answer to /iam/pairing. Texts the device left out are
// empty.
struct PairingInfo {
    std::string VeltoVersion;
    std::string AppVersion;
    std::string AppName;
    std::string ProductId;
    std::string DeviceId;
    std::string FriendlyName;
    // Empty both when the device offers no mode and when the list could not be read.
    std::set<PairingMode> Modes;
};

// The defaults equal the fallbacks in decodeSettings, so an untouched record and one decoded from
// an empty map are the same.
struct Settings {
    bool LocalOpenPairing = false;
    bool PasswordOpenPairing = false;
    std::string PasswordOpenSct;
    std::string PasswordOpenPassword;
};

// Filled by decodeUser, which insists on Username alone; empty Role or Sct means the device gave
// none.
struct User {
    std::string Username;
    std::string Role;
    std::string Sct;
    std::vector<std::pair<std::string, std::string>> Fingerprints;  // (fingerprint, name)

    // "Username: ..., Role: ..., SCT: ..., Fingerprints: ..." on standard output.
    void print() const;
};

using Conn = std::shared_ptr<velto::client::Connection>;

// Empty when the value is not a user map.
std::unique_ptr<User> decodeUser(const nlohmann::json& value);
PairingInfo decodePairingInfo(const nlohmann::json& value);
Settings decodeSettings(const nlohmann::json& value);

// The path is used as it stands, without a username check. The pointer is null when the result is
// a failure, so test ok() before using it.
std::pair<IAMResult, std::unique_ptr<User>> getUserByPath(Conn connection, const std::string& path);
std::pair<IAMResult, std::unique_ptr<User>> getMe(Conn connection);
std::pair<IAMResult, std::unique_ptr<User>> getUser(Conn connection, const std::string& username);
std::pair<IAMResult, std::unique_ptr<PairingInfo>> getPairingInfo(Conn connection);
std::pair<IAMResult, std::unique_ptr<Settings>> getSettings(Conn connection);
// The set is empty on failure, but it can also be empty on success, so the result has to be
// checked to tell the two apart.
std::pair<IAMResult, std::set<std::string>> listUsers(Conn connection);
std::pair<IAMResult, std::set<std::string>> listRoles(Conn connection);
std::pair<IAMResult, std::unique_ptr<User>> createUser(Conn connection, const std::string& username);
IAMResult setFriendlyName(Conn connection, const std::string& name);
// An invalid username gives a failed result with a message and status 0, and no request is sent.
IAMResult setUserPassword(Conn connection, const std::string& username, const std::string& password);
IAMResult setUserRole(Conn connection, const std::string& username, const std::string& role);
IAMResult setLocalOpenPairing(Conn connection, bool enable);
IAMResult setPasswordOpenPairing(Conn connection, bool enable);

} // namespace IAM
