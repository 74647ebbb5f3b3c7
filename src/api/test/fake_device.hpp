#pragma once
// A device for the client tests that need what the device runtime cannot
// give, on its own thread: a UDP socket on 127.0.0.1 that counts the
// direct-candidate pings and connection packets and may leave either
// unanswered, runs the DTLS server role of the OpenSSL engine behind the
// 16-byte connection header, answers both steps of SPAKE2 password
// authentication with forged statuses when asked, serves "hello" and a
// "silent" resource, and echoes what it reads on the streams a client opens
// (the runtime offers no stream listener). Tests that need a device that
// simply works use the runtime (connection_support.hpp).

#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/openssl_dtls.hpp>
#include <streaming/velto_stream.h>
#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

using Bytes = std::vector<uint8_t>;

class FakeDevice {
public:
    struct Settings {
        bool answerPings = true;
        bool answerHandshake = true;
        // Users and passwords known to the password authentication.
        std::map<std::string, std::string> users;
        // A status other than 0 answers that step without computing anything.
        uint16_t round1Status = 0;
        uint16_t round2Status = 0;
        // Replaces the device's confirmation in step 2.
        std::optional<Bytes> round2Payload;
        // Further resources by path ("a/b"), answered to any method.
        struct Resource {
            uint16_t status = 205;
            std::optional<uint16_t> contentFormat;
            Bytes payload;
            bool silent = false; // never answered
        };
        std::map<std::string, Resource> resources;
    };

    FakeDevice();
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    uint16_t port() const { return port_; }
    void configure(const std::function<void(Settings&)>& change);

    std::string fingerprintHex() const;

    std::atomic<int> pingsReceived{0};
    std::atomic<int> connectionPackets{0};
    std::atomic<int> coapRequests{0};
    std::atomic<int> streamsAccepted{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> peerClosed{false};
    // The username of the last successful password authentication.
    std::string authenticatedUser();

private:
    struct DeviceStream;

    void receive();
    void handleDatagram(std::span<const uint8_t> packet);
    void handleRecord(std::span<const uint8_t> record);
    void handleCoap(std::span<const uint8_t> message);
    void handleStreamPacket(std::span<const uint8_t> packet);
    void pumpStream(DeviceStream& stream);
    void armStreamTimer();
    void armRetransmissionTimer();
    void send(std::span<const uint8_t> message);
    void flush();
    void resetLink();

    struct Answer {
        uint16_t status = 205;
        std::optional<uint16_t> contentFormat;
        Bytes payload;
    };
    Answer spake2Step1(std::span<const uint8_t> payload, uint16_t contentFormat);
    Answer spake2Step2(std::span<const uint8_t> payload);

    std::shared_ptr<log::Logger> logger_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    uint16_t port_ = 0;
    std::array<uint8_t, 1500> buffer_{};
    boost::asio::ip::udp::endpoint sender_;
    boost::asio::ip::udp::endpoint client_;
    std::array<uint8_t, 14> connectionId_{};
    uint8_t channelId_ = 0;
    std::unique_ptr<OpenSSLDtls> dtls_;
    std::string key_;
    std::string certificate_;
    std::map<uint64_t, std::unique_ptr<DeviceStream>> streams_;
    std::unique_ptr<boost::asio::steady_timer> streamTimer_;
    std::unique_ptr<boost::asio::steady_timer> retransmissionTimer_;
    Bytes spakeKey_;
    std::mutex mutex_;
    Settings settings_;
    std::string authenticatedUser_;
    std::string pendingUser_;
    std::thread thread_;
};

} // namespace velto::testing
