#pragma once
// The CBOR messages a relay channel exchanges with its relay node over CoAP:
// the registration and device-attached requests (indefinite-length maps in a
// caller's fixed buffer) and the parts of the replies that the channel reads.

#include <client_openssl/dtls_client_connection.hpp>
#include <coap_cpp/coap_response.hpp>
#include <util/util.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velto {

inline constexpr uint16_t kCborContentFormat = 60;
inline constexpr std::size_t kRelayCborBufferSize = 8192;

struct RelayRegistration {
    std::string relayToken;
    util::RandomId connectionId{};
    std::string productId;
    std::string deviceId;
};

// The payload's length, or 0 when it does not fit the buffer.
std::size_t encodeRelayRegistration(const RelayRegistration& registration, std::span<uint8_t> out);
// The same map without the connection id.
std::size_t encodeDeviceAttachedRequest(const RelayRegistration& registration, std::span<uint8_t> out);

// {"Error": {"Code", "Message"}} of a refusal; codes the relay may send pass,
// every other value reads as 0.
struct RelayErrorBody {
    int code = 0;
    std::string message;
};
RelayErrorBody readRelayErrorBody(const coap::CoapResponse& response);

// "KeepAlive" of a registration reply when it holds all three numbers and a
// retry interval other than 0.
std::optional<KeepAliveSettings> readRegistrationKeepAlive(std::span<const uint8_t> payload);

// A 2.05 answer of the device-attached observation.
struct DeviceAttachedState {
    bool attached = false;
    bool inCurrentRegion = true;
    std::string json; // the decoded body, for the trace line
};
std::optional<DeviceAttachedState> readDeviceAttached(std::span<const uint8_t> payload);

} // namespace velto
