/*
 * Turns calls on a connection into CoAP requests, and the answers into IAMResult values and
 * decoded records. Reads send a GET, expect status 205 and hand the CBOR payload to a decoder; the
 * set functions share put, which expects 204. In these shared helpers a VeltoException is caught
 * and becomes a failed result. The decoders take a json value and do no input or output; apart
 * from a user's name, members that are absent or of another type are left at empty or false.
 */
#include "iam_requests.h"

#include "iam_coap.h"
#include "iam_username.h"
#include "terminal_text.h"

#include <iostream>

namespace IAM {

using velto::client::Coap;
using velto::client::VeltoException;
using nlohmann::json;

IAMResult IAMResult::success() { return IAMResult(true, 0, ""); }

// The result is a failure whatever the status is, because callers come here once the answer has
// turned out unusable. A 205 whose payload is no user therefore gives a failed result with status
// 205.
IAMResult IAMResult::fromCoap(std::shared_ptr<Coap> coap) { return IAMResult(false, coap->getResponseStatusCode(), ""); }

IAMResult IAMResult::fromVeltoException(const VeltoException& e)
{
    // An exception that carries the OK code is taken as success. For other codes the library's own
    // text becomes the message, and the status stays 0 because no CoAP status is at hand.
    if (e.getErrorCode() == VELTO_CLIENT_EC_OK) {
        return IAMResult(true, 0, "");
    }
    return IAMResult(false, 0, velto_client_error_get_message(e.getErrorCode()));
}

IAMResult IAMResult::fromException(const std::exception& e) { return IAMResult(false, 0, e.what()); }

IAMResult IAMResult::fromMessage(const std::string& message) { return IAMResult(false, 0, message); }

void IAMResult::print(const std::string& operation) const
{
    std::cerr << operation << " ";
    if (ok_) {
        std::cerr << " succeeded.";
    } else {
        std::cerr << " failed.";
        if (!message_.empty()) {
            std::cerr << " Message: " << printable(message_) << std::endl;
        }
        // Zero stands for a result that did not come from a CoAP answer, so there is no status to
        // show.
        if (statusCode_ != 0) {
            std::cerr << " Status Code: " << static_cast<unsigned>(statusCode_) << std::endl;
        }
    }
    std::cout << std::endl;
}

void IAMResult::printError() const
{
    if (ok_) {
        return;
    }
    if (!message_.empty()) {
        std::cerr << printable(message_) << std::endl;
    }
    if (statusCode_ < 200 || statusCode_ >= 300) {
        std::cerr << "Coap request failed with status code " << static_cast<unsigned>(statusCode_) << std::endl;
    }
}

std::string pairingModeName(PairingMode mode)
{
    switch (mode) {
    case PasswordOpen: return "Password Open";
    case LocalOpen: return "Local Open";
    case PasswordInvite: return "Password Invite";
    case LocalInitial: return "Local Initial";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler can warn when a new mode is added without a name.
    return "None";
}

namespace {

// The member as a text, or empty when the value is no map, lacks it, or holds
// something else there.
std::string textMember(const json& value, const char* name)
{
    if (value.is_object()) {
        auto it = value.find(name);
        // The type is tested before get, which would throw on a number or a map. A wrongly typed
        // member thus reads the same as an absent one.
        if (it != value.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "";
}

// Only a real boolean counts: the number 1 or the text "true" yields the fallback, just like an
// absent member.
bool boolMember(const json& value, const char* name, bool fallback)
{
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_boolean()) {
            return it->get<bool>();
        }
    }
    return fallback;
}

// The elements of a collection member: an array's elements, a map's values,
// nothing for null, and any other single value as itself.
std::vector<json> elementsOf(const json& value)
{
    std::vector<json> out;
    if (value.is_array() || value.is_object()) {
        // Iterating a json object visits its values, not its keys, so {"a": "x"} contributes "x".
        for (const auto& element : value) {
            out.push_back(element);
        }
    } else if (!value.is_null()) {
        out.push_back(value);
    }
    return out;
}

// Mode names this tool does not know are skipped, while an element that is not text empties the
// whole answer. So ["LocalOpen", "Other"] gives {LocalOpen}, but ["LocalOpen", 7] gives an empty
// set.
std::set<PairingMode> decodeModes(const json& value)
{
    std::set<PairingMode> modes;
    if (!value.is_object()) {
        return modes;
    }
    auto it = value.find("Modes");
    if (it == value.end() || !it->is_array()) {
        return modes;
    }
    for (const auto& element : *it) {
        if (!element.is_string()) {
            // This also discards the modes collected from earlier elements.
            return {};
        }
        const auto& name = element.get_ref<const std::string&>();
        if (name == "LocalOpen") {
            modes.insert(LocalOpen);
        } else if (name == "PasswordOpen") {
            modes.insert(PasswordOpen);
        } else if (name == "PasswordInvite") {
            modes.insert(PasswordInvite);
        } else if (name == "LocalInitial") {
            modes.insert(LocalInitial);
        }
    }
    return modes;
}

// The username is joined in without escaping, so callers run isValidUsername first. For example,
// "anna" with "/role" becomes "/iam/users/anna/role".
std::string userPath(const std::string& username, const std::string& suffix = "")
{
    return "/iam/users/" + username + suffix;
}

// A PUT of one CBOR value whose only success is 2.04.
IAMResult put(Conn connection, const std::string& path, const json& body)
{
    try {
        auto coap = executeCoap(connection, "PUT", path, body);
        // The library reports the code without its dot, so CoAP 2.04 is compared as 204. Another
        // success code, such as 2.05, is treated as a failure here.
        if (coap->getResponseStatusCode() != 204) {
            return IAMResult::fromCoap(coap);
        }
        return IAMResult::success();
    } catch (const VeltoException& e) {
        return IAMResult::fromVeltoException(e);
    }
}

// The set sorts the texts and merges duplicates, so menus built from it have a steady order.
// Because elementsOf turns null into no elements, a null answer is a success with an empty set.
std::pair<IAMResult, std::set<std::string>> listTexts(Conn connection, const std::string& path)
{
    try {
        auto coap = executeCoap(connection, "GET", path);
        if (coap->getResponseStatusCode() != 205) {
            return {IAMResult::fromCoap(coap), {}};
        }
        std::set<std::string> texts;
        for (const auto& element : elementsOf(decodeCborAnswer(coap->getResponsePayload()))) {
            texts.insert(element.get<std::string>());
        }
        return {IAMResult::success(), texts};
    } catch (const VeltoException& e) {
        return {IAMResult::fromVeltoException(e), {}};
    }
}

// A GET whose answer must be 2.05 in CBOR; decoding errors become the result.
template <typename Record>
std::pair<IAMResult, std::unique_ptr<Record>> getCborRecord(Conn connection, const std::string& path,
                                                            Record (*decode)(const json&))
{
    try {
        auto coap = executeCoap(connection, "GET", path);
        // Both the status and the content format must fit before the payload is decoded. A 205 in
        // another format ends as a failed result with status 205 and no record.
        if (coap->getResponseStatusCode() != 205 || coap->getResponseContentFormat() != kCborContentFormat) {
            return {IAMResult::fromCoap(coap), nullptr};
        }
        // The decoders passed in accept a value that is not a map, so CBOR of an unexpected shape
        // gives a record of empty texts and false switches, not an error.
        auto record = std::make_unique<Record>(decode(decodeCborAnswer(coap->getResponsePayload())));
        return {IAMResult::success(), std::move(record)};
    } catch (const VeltoException& e) {
        return {IAMResult::fromVeltoException(e), nullptr};
    } catch (const std::exception& e) {
        return {IAMResult::fromException(e), nullptr};
    }
}

} // namespace

// Username is the one member that must be present as text; without it there is no user. Role and
// Sct may be absent and are then empty.
std::unique_ptr<User> decodeUser(const json& value)
{
    try {
        // The order of the tests matters: on a const json value, operator[] requires the key to
        // exist, so contains has to come first.
        if (!value.is_object() || !value.contains("Username") || !value["Username"].is_string()) {
            return nullptr;
        }
        auto user = std::make_unique<User>();
        user->Username = value["Username"].get<std::string>();
        // Fingerprints can come in two forms: a collection of maps with an optional name each, or
        // one bare text under "Fingerprint". The single form is read only when the collection is
        // absent, so a fingerprint present in both is not listed twice.
        if (value.contains("Fingerprints")) {
            for (const auto& element : elementsOf(value["Fingerprints"])) {
                if (!element.is_object() || !element.contains("Fingerprint")) {
                    continue;
                }
                user->Fingerprints.emplace_back(textMember(element, "Fingerprint"), textMember(element, "Name"));
            }
        } else if (value.contains("Fingerprint") && value["Fingerprint"].is_string()) {
            user->Fingerprints.emplace_back(value["Fingerprint"].get<std::string>(), "");
        }
        user->Sct = textMember(value, "Sct");
        user->Role = textMember(value, "Role");
        return user;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// An empty text means that the member was absent, was not text or was really empty; the record
// does not tell these apart.
PairingInfo decodePairingInfo(const json& value)
{
    PairingInfo info;
    info.ProductId = textMember(value, "ProductId");
    info.DeviceId = textMember(value, "DeviceId");
    info.AppName = textMember(value, "AppName");
    info.AppVersion = textMember(value, "AppVersion");
    info.VeltoVersion = textMember(value, "VeltoVersion");
    info.FriendlyName = textMember(value, "FriendlyName");
    info.Modes = decodeModes(value);
    return info;
}

// A switch that the device does not report reads as off.
Settings decodeSettings(const json& value)
{
    Settings settings;
    settings.LocalOpenPairing = boolMember(value, "LocalOpenPairing", false);
    settings.PasswordOpenPairing = boolMember(value, "PasswordOpenPairing", false);
    settings.PasswordOpenSct = textMember(value, "PasswordOpenSct");
    settings.PasswordOpenPassword = textMember(value, "PasswordOpenPassword");
    return settings;
}

// Serves both a fixed path and one built from a username. It sends the path as given, so a
// username must be checked before it gets here.
std::pair<IAMResult, std::unique_ptr<User>> getUserByPath(Conn connection, const std::string& path)
{
    try {
        auto coap = executeCoap(connection, "GET", path);
        if (coap->getResponseStatusCode() != 205) {
            return {IAMResult::fromCoap(coap), nullptr};
        }
        auto user = decodeUser(decodeCborAnswer(coap->getResponsePayload()));
        // A null user means that the CBOR was read but held no usable username. The answer's 205
        // status goes into a failed result, so the caller does not receive ok with a null user
        // from this branch.
        if (!user) {
            return {IAMResult::fromCoap(coap), nullptr};
        }
        return {IAMResult::success(), std::move(user)};
    } catch (const VeltoException& e) {
        return {IAMResult::fromVeltoException(e), nullptr};
    }
}

std::pair<IAMResult, std::unique_ptr<User>> getMe(Conn connection) { return getUserByPath(connection, "/iam/me"); }

std::pair<IAMResult, std::unique_ptr<User>> getUser(Conn connection, const std::string& username)
{
    // The check comes before userPath, and a refused name returns without sending a request.
    if (!isValidUsername(username)) {
        return {IAMResult::fromMessage(invalidUsernameMessage(username)), nullptr};
    }
    return getUserByPath(connection, userPath(username));
}

std::pair<IAMResult, std::unique_ptr<PairingInfo>> getPairingInfo(Conn connection)
{
    // The explicit template argument fixes the record type, and the decoder's return type must
    // match it.
    return getCborRecord<PairingInfo>(connection, "/iam/pairing", &decodePairingInfo);
}

std::pair<IAMResult, std::unique_ptr<Settings>> getSettings(Conn connection)
{
    return getCborRecord<Settings>(connection, "/iam/settings", &decodeSettings);
}

std::pair<IAMResult, std::set<std::string>> listUsers(Conn connection) { return listTexts(connection, "/iam/users"); }

std::pair<IAMResult, std::set<std::string>> listRoles(Conn connection) { return listTexts(connection, "/iam/roles"); }

std::pair<IAMResult, std::unique_ptr<User>> createUser(Conn connection, const std::string& username)
{
    // The username travels in the body as a map with one member, such as {"Username": "anna"}, and
    // not in the path. The status for a created resource, 201, is the only one accepted.
    auto coap = executeCoap(connection, "POST", "/iam/users", json{{"Username", username}});
    if (coap->getResponseStatusCode() != 201) {
        return {IAMResult::fromCoap(coap), nullptr};
    }
    return {IAMResult::success(), decodeUser(decodeCborAnswer(coap->getResponsePayload()))};
}

IAMResult setFriendlyName(Conn connection, const std::string& name)
{
    return put(connection, "/iam/device-info/friendly-name", json(name));
}

// The body is the bare password as a CBOR text, not a map. The username selects the resource
// through the path, so it is checked first.
IAMResult setUserPassword(Conn connection, const std::string& username, const std::string& password)
{
    if (!isValidUsername(username)) {
        return IAMResult::fromMessage(invalidUsernameMessage(username));
    }
    return put(connection, userPath(username, "/password"), json(password));
}

IAMResult setUserRole(Conn connection, const std::string& username, const std::string& role)
{
    if (!isValidUsername(username)) {
        return IAMResult::fromMessage(invalidUsernameMessage(username));
    }
    // The role is sent as given; only the username is checked here, since only it becomes part of
    // the path.
    return put(connection, userPath(username, "/role"), json(role));
}

// This switch and the password one are separate resources, each taking a bare boolean, so changing
// one sends nothing about the other.
IAMResult setLocalOpenPairing(Conn connection, bool enable)
{
    return put(connection, "/iam/settings/local-open-pairing", json(enable));
}

IAMResult setPasswordOpenPairing(Conn connection, bool enable)
{
    return put(connection, "/iam/settings/password-open-pairing", json(enable));
}

} // namespace IAM
