/*
 * Translates between JSON text and ConnectionOptions through one table, kKeys, which pairs a key
 * name with a kind and a pointer to the member it sets. applyOptionsJson looks names up in the
 * table and optionsToJson walks it, so a row added there takes effect in both directions. Input is
 * collected in a copy and committed only after the whole object has passed, while a private key is
 * handed back to the caller, who must derive the certificate from it. The remaining functions are
 * checks on the device ids and on host-name labels.
 */
#include "connection_options.hpp"

#include <util/common_error.hpp>

#include <nlohmann/json.hpp>

#include <array>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection";

using Json = nlohmann::json;

enum class Kind { Text, Flag, Number };

// The kind decides which one of the three member pointers is set and may be followed; the other
// two are null. The PrivateKey row has no pointer at all, so code handling text must test for null
// first.
struct OptionKey {
    const char* name;
    Kind kind;
    std::string ConnectionOptions::*text;
    bool ConnectionOptions::*flag;
    uint64_t ConnectionOptions::*number;
};

constexpr OptionKey text(const char* name, std::string ConnectionOptions::*field)
{
    return {name, Kind::Text, field, nullptr, nullptr};
}
constexpr OptionKey flag(const char* name, bool ConnectionOptions::*field)
{
    return {name, Kind::Flag, nullptr, field, nullptr};
}
constexpr OptionKey number(const char* name, uint64_t ConnectionOptions::*field)
{
    return {name, Kind::Number, nullptr, nullptr, field};
}

// "PrivateKey" is a text key too, but it goes through setPrivateKey.
const std::array<OptionKey, 20> kKeys = {
    text("ProductId", &ConnectionOptions::productId),
    text("DeviceId", &ConnectionOptions::deviceId),
    text("ServerUrl", &ConnectionOptions::serverUrl),
    text("ServerKey", &ConnectionOptions::serverKey),
    text("ServerJwtToken", &ConnectionOptions::serverJwtToken),
    text("ServerConnectToken", &ConnectionOptions::serverConnectToken),
    text("AppName", &ConnectionOptions::appName),
    text("AppVersion", &ConnectionOptions::appVersion),
    number("KeepAliveInterval", &ConnectionOptions::keepAliveInterval),
    number("KeepAliveRetryInterval", &ConnectionOptions::keepAliveRetryInterval),
    number("KeepAliveMaxRetries", &ConnectionOptions::keepAliveMaxRetries),
    flag("Remote", &ConnectionOptions::remote),
    flag("Local", &ConnectionOptions::local),
    flag("Rendezvous", &ConnectionOptions::rendezvous),
    flag("ScanLocalConnect", &ConnectionOptions::scanLocalConnect),
    number("DtlsHelloTimeout", &ConnectionOptions::dtlsHelloTimeout),
    number("MdnsTimeout", &ConnectionOptions::mdnsTimeout),
    number("ConnectTimeout", &ConnectionOptions::connectTimeout),
    flag("IgnoreDeviceNotAttached", &ConnectionOptions::ignoreDeviceNotAttached),
    text("PrivateKey", nullptr),
};

// The comparison is exact, so "appname" does not find "AppName". The result points into the static
// table and stays valid; null means the name is unknown.
const OptionKey* findKey(const std::string& name)
{
    for (const auto& key : kKeys) {
        if (name == key.name) {
            return &key;
        }
    }
    return nullptr;
}

bool matchesKind(Kind kind, const Json& value)
{
    switch (kind) {
        case Kind::Text: return value.is_string();
        case Kind::Flag: return value.is_boolean();
        // The parser stores a non-negative integer literal as unsigned, so 5 matches, while -5,
        // 5.0 and "5" do not. This makes the later get<uint64_t>() free of sign changes and
        // rounding.
        case Kind::Number: return value.is_number_unsigned();
    }
    return false;
}

} // namespace

boost::system::error_code applyOptionsJson(const std::string& json, ConnectionOptions& options,
                                           std::optional<std::string>& privateKey,
                                           const std::shared_ptr<log::Logger>& logger)
{
    Json parsed;
    try {
        // The arguments are no callback, exceptions on and comments not ignored, so a comment in
        // the text is a parse error. When a key occurs twice in an object, the parser keeps the
        // last value.
        parsed = Json::parse(json, nullptr, true, false);
    } catch (const Json::parse_error& e) {
        // e.what() quotes the text around the error, which can be a token.
        VELTO_LOG_ERROR(logger, kModule, "Cannot parse options {}",
                        fmt::format("(parse error {} at byte {})", e.id, e.byte));
        return CommonError::invalid_argument;
    } catch (const std::exception&) {
        VELTO_LOG_ERROR(logger, kModule, "Cannot parse options {}", "(unreadable text)");
        return CommonError::invalid_argument;
    }
    // Valid JSON that is not an object, such as an array or null, is refused without a log entry.
    // An empty object passes and changes no option.
    if (!parsed.is_object()) {
        return CommonError::invalid_argument;
    }

    // All members are written to this copy. With {"AppName":"x","Other":1} the name is stored in
    // the copy, then "Other" is refused and the caller's options stay as they were.
    ConnectionOptions copy = options;
    std::optional<std::string> key;
    for (const auto& [name, value] : parsed.items()) {
        const OptionKey* option = findKey(name);
        if (option == nullptr || !matchesKind(option->kind, value)) {
            VELTO_LOG_ERROR(logger, kModule, "unsupported option {} or invalid value type {}", name,
                            value.type_name());
            return CommonError::invalid_argument;
        }
        switch (option->kind) {
            case Kind::Text:
                // The null pointer marks PrivateKey. Its text is kept apart from the copy because
                // setting it also has to replace the certificate and the fingerprint.
                if (option->text == nullptr) {
                    key = value.get<std::string>();
                } else {
                    copy.*(option->text) = value.get<std::string>();
                }
                break;
            case Kind::Flag: copy.*(option->flag) = value.get<bool>(); break;
            case Kind::Number: {
                uint64_t n = value.get<uint64_t>();
                // The limit itself is allowed: 2147483647 passes and 2147483648 is refused.
                if (n > ConnectionOptions::kMaxNumber) {
                    VELTO_LOG_ERROR(logger, kModule, "option {} value {} is larger than {}", name, n,
                                    ConnectionOptions::kMaxNumber);
                    return CommonError::invalid_argument;
                }
                // Comparing member pointers identifies the row without a second string comparison.
                // Zero is refused for this one number only; KeepAliveInterval, for example, may be
                // 0.
                if (option->number == &ConnectionOptions::keepAliveRetryInterval && n == 0) {
                    VELTO_LOG_ERROR(logger, kModule, "KeepAliveRetryInterval must be greater than 0");
                    return CommonError::invalid_argument;
                }
                copy.*(option->number) = n;
                break;
            }
        }
    }
    // The commit point: every error return lies above it, so a failed call leaves both outputs
    // untouched. On success privateKey is overwritten too, and becomes empty when the JSON named
    // no key.
    options = std::move(copy);
    privateKey = std::move(key);
    return CommonError::ok;
}

std::string optionsToJson(const ConnectionOptions& options)
{
    Json out = Json::object();
    for (const auto& key : kKeys) {
        switch (key.kind) {
            case Kind::Text:
                // The PrivateKey row has no member to read, so following its pointer would be
                // undefined; skipping it also keeps the key out of the output.
                if (key.text != nullptr) {
                    out[key.name] = options.*(key.text);
                }
                break;
            case Kind::Flag: out[key.name] = options.*(key.flag); break;
            case Kind::Number: out[key.name] = options.*(key.number); break;
        }
    }
    // The connection id is written but has no row in kKeys, so applyOptionsJson refuses it. The
    // output therefore cannot be passed back in unchanged.
    out["ConnectionId"] = util::toHex(options.connectionId);
    // Setters store any bytes; text that is not UTF-8 must not make the dump throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The product id is tested first and the function stops at the first missing id, so only one is
// logged when both are empty. On success attemptError is left as it was.
bool checkDeviceIds(const ConnectionOptions& options, const std::shared_ptr<log::Logger>& logger,
                    boost::system::error_code& attemptError)
{
    if (options.productId.empty()) {
        VELTO_LOG_ERROR(logger, kModule, "Missing product id");
        attemptError = CommonError::invalid_state;
        return false;
    }
    if (options.deviceId.empty()) {
        VELTO_LOG_ERROR(logger, kModule, "Missing device id");
        attemptError = CommonError::invalid_state;
        return false;
    }
    return true;
}

bool isHostNameLabel(const std::string& text)
{
    // The empty test must come first, since front() and back() are undefined on an empty string.
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (char c : text) {
        // Explicit ASCII ranges keep the result independent of the locale. "cam-1" passes, while
        // "cam.1" and "cam_1" fail.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace velto::connection
