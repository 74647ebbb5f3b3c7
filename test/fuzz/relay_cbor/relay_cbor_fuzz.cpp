// The relay node's CBOR answers as a relay channel reads them: the error body
// of a refusal, the keep-alive of a registration reply and the state of the
// device-attached observation, each from the same body. Codes outside the
// relay's own read as 0, a keep-alive never asks for negative times or a
// zero retry interval, and the trace text of an answer is JSON.

#include <client_relay/relay_messages.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> body(data, data + size);
    velto::RelayErrorBody error =
        velto::readRelayErrorBody(velto::coap::CoapResponse(404, velto::kCborContentFormat, -1, body));
    switch (error.code) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 10: break;
        default: abort();
    }
    std::span<const uint8_t> payload(body);
    if (auto keepAlive = velto::readRegistrationKeepAlive(payload)) {
        if (keepAlive->interval < 0 || keepAlive->retryInterval <= 0) {
            abort();
        }
    }
    if (auto state = velto::readDeviceAttached(payload)) {
        if (nlohmann::json::parse(state->json, nullptr, false).is_discarded()) {
            abort();
        }
    }
    return 0;
}
