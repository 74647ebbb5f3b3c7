#pragma once
// A relay node for tests, on 127.0.0.1 and its own thread. Clients reach it
// over DTLS 1.2 (ALPN "v5") and speak the relay's CoAP exchange: an observed
// GET /client/device-attached and a POST /client/relay that registers a
// connection id. Connection packets (first byte 0xF0) of a registered client
// go, unchanged, to the device's UDP port; the device's answers go back to the
// client whose connection id they carry. There is no attach service in the
// test: the device's UDP endpoint is configured, as if it had attached; or a
// test that runs its own attach service hands the device side over with
// `deviceSend` and `fromDevice`, so that the relay reaches the device on the
// path the device opened to that service.

#include <nlohmann/json.hpp>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::testing {

struct TestRelayConfig {
    // The token a registration must carry; others are refused with error code 6.
    std::string relayToken = "test-relay-token";
    std::optional<boost::asio::ip::udp::endpoint> device;
    // The address the relay's socket binds to.
    std::string bindAddress = "127.0.0.1";
    // When set, connection packets for the device go through this function
    // (from the relay's thread) instead of the relay's socket to `device`.
    std::function<void(std::span<const uint8_t>)> deviceSend;
    // A status other than 201 refuses every registration with this error code.
    int registrationStatus = 201;
    int registrationErrorCode = 0;
    // CBOR body of the 2.01 answer, e.g. {"KeepAlive": {...}}.
    std::optional<nlohmann::json> registrationReply;
    // The device-attached answer and the notifications after it, in order.
    std::vector<nlohmann::json> attachAnswers{{{"Attached", true}}};
    std::chrono::milliseconds notificationSpacing{20};
    // Status of the device-attached answer; not 205 refuses with attachErrorCode.
    int attachStatus = 205;
    int attachErrorCode = 0;
    bool answerKeepAlive = true;
    // Off: a deregistration of the device-attached observation is counted
    // but never answered, so the client's request stays pending.
    bool answerDeregistrations = true;
};

struct TestRelayStats {
    int handshakes = 0;
    int registrations = 0;
    int attachRequests = 0;
    int attachDeregistrations = 0;
    int keepAliveRequests = 0;
    int closeNotifies = 0;
    // Decrypted records that were neither CoAP nor keep-alive.
    int otherRecords = 0;
    uint64_t toDevice = 0;
    uint64_t toClient = 0;
    std::vector<std::vector<uint8_t>> registrationPayloads;
    std::vector<std::vector<uint8_t>> attachPayloads;
    std::vector<std::string> requestOrder; // "attach", "register"
};

class TestRelay {
public:
    explicit TestRelay(TestRelayConfig config = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    uint16_t port() const;
    // Lower-case hex SHA-256 of the relay's public key.
    std::string fingerprint() const;

    TestRelayStats stats();
    // Polls until the condition holds or the limit passes.
    bool waitFor(const std::function<bool(const TestRelayStats&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Drops every datagram from now on: a dead relay node.
    void setSilent(bool silent);
    // A close notify to every client with a finished handshake.
    void closeNotifyAll();
    // A datagram from the device that arrived on the owner's socket; a
    // connection packet goes to the client whose connection id it carries.
    void fromDevice(std::span<const uint8_t> packet);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velto::testing
