/*
 * Reads the load balancer's JSON through small helpers that return an empty optional for a
 * missing, mistyped or out-of-range member, so each caller decides whether the gap is fatal.
 * readRelayAnswer insists on the token and the relays but does without STUN server, fingerprints
 * and keep-alive settings. For logging, redactedAnswer comes before logPrefix, because the token
 * can only be replaced while the answer is still JSON.
 */
#include "client_lb_answer.hpp"

#include "relay_error.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace velto::client_lb {

namespace {

using nlohmann::json;

// An unsigned 64-bit value from a JSON number: negative integers wrap around,
// floating values are truncated; booleans and values a 64-bit unsigned cannot
// hold after truncation are refused.
std::optional<uint64_t> readUnsigned(const json& value)
{
    // Comes first because is_number_integer is also true for unsigned numbers, and the signed read
    // below would distort values above INT64_MAX.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        // -1 becomes 18446744073709551615, so callers must check the upper bound.
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        // The limit is 2^64 and is itself excluded, since converting it would overflow. Truncation
        // comes first: 1.9 gives 1 and -0.5 gives 0.
        if (d >= 0 && d < 18446744073709551616.0) {
            return static_cast<uint64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> readPort(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) {
        return std::nullopt;
    }
    auto value = readUnsigned(*it);
    // Port 0 passes, and a fraction has been cut off by now: 8080.7 reads as 8080.
    if (!value || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

std::optional<std::string> readString(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<StunServerInfo> readStun(const json& answer)
{
    auto it = answer.find("stun");
    if (it == answer.end() || !it->is_object()) {
        return std::nullopt;
    }
    auto host = readString(*it, "host");
    auto port = readPort(*it, "port");
    // A missing port drops the STUN server; the default in StunServerInfo is not used for it.
    if (!host || !port) {
        return std::nullopt;
    }
    return StunServerInfo{*host, *port};
}

std::optional<KeepAliveSettings> readKeepAlive(const json& answer)
{
    auto it = answer.find("keepAlive");
    if (it == answer.end() || !it->is_object()) {
        return std::nullopt;
    }
    auto member = [&](const char* key) -> std::optional<uint64_t> {
        auto m = it->find(key);
        return m == it->end() ? std::nullopt : readUnsigned(*m);
    };
    auto retryInterval = member("retryInterval");
    // A zero retry interval drops the settings as a whole, whatever the other members say.
    if (!retryInterval || *retryInterval == 0) {
        return std::nullopt;
    }
    auto maxRetries = member("maxRetries");
    auto interval = member("interval");
    if (!maxRetries || !interval) {
        return std::nullopt;
    }
    // Values from the network drive the relay link's timer: no huge waits.
    if (*retryInterval > ClientLB::kMaxKeepAliveMilliseconds || *interval > ClientLB::kMaxKeepAliveMilliseconds ||
        *maxRetries > ClientLB::kMaxKeepAliveRetries) {
        return std::nullopt;
    }
    // Both times are at most 86400000 here, so the casts keep their values. Negative integers
    // wrapped to at least 2^63 and were refused by the bounds above.
    return KeepAliveSettings{static_cast<int64_t>(*interval), static_cast<int64_t>(*retryInterval), *maxRetries};
}

bool readRelays(const json& answer, std::vector<RelayServerInfo>& out)
{
    auto it = answer.find("relays");
    if (it == answer.end() || !it->is_array() || it->empty()) {
        return false;
    }
    for (const auto& element : *it) {
        if (!element.is_object()) {
            return false;
        }
        auto protocol = readString(element, "protocol");
        auto host = readString(element, "host");
        auto port = readPort(element, "port");
        auto az = readString(element, "az");
        if (!protocol || !host || !port || !az) {
            // One bad relay fails the whole list, but those read before it stay in `out`.
            return false;
        }
        out.push_back(RelayServerInfo{*protocol, *host, *port, *az});
    }
    return true;
}

} // namespace

ErrorBody readErrorBody(const http_client::Response& response)
{
    ErrorBody body;
    if (response.getContentType() != "application/json") {
        return body;
    }
    json parsed = json::parse(response.getPayload(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return body;
    }
    auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_object()) {
        return body;
    }
    auto code = error->find("code");
    if (code != error->end()) {
        // Held as a double, so that a number of any size can be compared without a narrowing cast.
        std::optional<double> value;
        if (code->is_boolean()) {
            value = code->get<bool>() ? 1 : 0;
        } else if (code->is_number()) {
            value = std::trunc(code->get<double>());
        }
        if (value) {
            // Only these codes get through: 10.9 is truncated to 10 and kept, while 7 leaves the
            // code at 0.
            for (int known : {1, 2, 3, 4, 5, 6, 9, 10}) {
                if (*value == known) {
                    body.code = known;
                }
            }
        }
    }
    // Read independently of the code, so a message survives an unknown or missing one.
    if (auto message = readString(*error, "message")) {
        body.message = *message;
    }
    return body;
}

boost::system::error_code readRelayAnswer(const json& answer, RelayNodes& out)
{
    auto token = readString(answer, "relayToken");
    if (!token) {
        // `out` is still untouched here, whereas a failure in the relays leaves the token and the
        // optional parts filled in.
        return RelayError::invalid_json_response;
    }
    out.relayToken = *token;
    out.stunServer = readStun(answer);
    auto fingerprints = answer.find("relayFingerprintsFull");
    if (fingerprints != answer.end() && fingerprints->is_array()) {
        for (const auto& f : *fingerprints) {
            if (!f.is_string()) {
                // Ends the list without failing the answer: "a", 5, "b" yields only "a". The set
                // drops duplicates.
                break;
            }
            out.relayFingerprints.insert(f.get<std::string>());
        }
    }
    out.keepAlive = readKeepAlive(answer);
    if (!readRelays(answer, out.relays)) {
        return RelayError::invalid_json_response;
    }
    return RelayError::ok;
}

std::string redactedAnswer(const json& answer)
{
    // Works on a copy, because the caller still reads the real token from the answer.
    json copy = answer;
    if (copy.is_object() && copy.contains("relayToken")) {
        copy["relayToken"] = "<redacted>";
    }
    // The replace handler substitutes invalid UTF-8, where the default one would throw while a log
    // line is being built.
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string logPrefix(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    // The mark is added on top of the limit: 300 bytes become the first 256 followed by "... (300
    // bytes)".
    return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace velto::client_lb
