// The load balancer's JSON answers as the client reads them: the body of a
// refusal (error code and message), and the body of a 200 answer parsed,
// written redacted for the log and turned into the relay record. Whatever
// the body, the redacted text is JSON without the relay token, and a record
// that is accepted holds only the values the client can use.

#include <client_relay/client_lb.hpp>
#include <client_relay/client_lb_answer.hpp>
#include <client_relay/relay_error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using nlohmann::json;
using velto::ClientLB;

void checkRedacted(const json& answer)
{
    std::string redacted = velto::client_lb::redactedAnswer(answer);
    json back = json::parse(redacted, nullptr, false);
    if (back.is_discarded()) {
        abort();
    }
    if (answer.is_object() && answer.contains("relayToken") && back["relayToken"] != "<redacted>") {
        abort();
    }
    std::string prefix = velto::client_lb::logPrefix(redacted, 64);
    if (redacted.size() <= 64 ? prefix != redacted : prefix.compare(0, 64, redacted, 0, 64) != 0) {
        abort();
    }
}

void checkRecord(const velto::RelayNodes& nodes)
{
    if (nodes.relays.empty()) {
        abort();
    }
    if (nodes.keepAlive &&
        (nodes.keepAlive->interval < 0 || nodes.keepAlive->retryInterval <= 0 ||
         static_cast<uint64_t>(nodes.keepAlive->interval) > ClientLB::kMaxKeepAliveMilliseconds ||
         static_cast<uint64_t>(nodes.keepAlive->retryInterval) > ClientLB::kMaxKeepAliveMilliseconds ||
         nodes.keepAlive->maxRetries > ClientLB::kMaxKeepAliveRetries)) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    velto::client_lb::ErrorBody error =
        velto::client_lb::readErrorBody(velto::http_client::Response("application/json", body, 404));
    if (error.code != 0 && error.code != 1 && error.code != 2 && error.code != 3 && error.code != 4 &&
        error.code != 5 && error.code != 6 && error.code != 9 && error.code != 10) {
        abort();
    }
    json answer = json::parse(body, nullptr, false);
    if (answer.is_discarded()) {
        return 0;
    }
    checkRedacted(answer);
    if (!answer.is_object()) {
        return 0;
    }
    velto::RelayNodes nodes;
    if (velto::client_lb::readRelayAnswer(answer, nodes) == velto::RelayError::ok) {
        checkRecord(nodes);
    }
    return 0;
}
