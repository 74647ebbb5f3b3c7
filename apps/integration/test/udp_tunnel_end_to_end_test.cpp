// A UDP tunnel from end to end through the two public interfaces only: local
// UDP sockets on the client's tunnel port, the client library, one DTLS
// connection on 127.0.0.1, the device runtime, and a UDP echo server behind
// the device.

#include "integration_support.hpp"
#include "udp_tunnel_support.hpp"

#include <velto_client.h>
#include <velto_device.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)(seed * 13 + i * 31 + i / 251);
    }
    return b;
}

class UdpTunnelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_NE(echo.port, 0);
        ASSERT_EQ(addEchoServices(device.device, echo.port), VELTO_DEVICE_OK);
        ASSERT_EQ(authorizer.initResult, VELTO_DEVICE_OK);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);

        client = velto_client_new();
        ASSERT_NE(client, nullptr);
        clientLog = std::make_unique<ClientLogCapture>(client);
        future = velto_client_future_new(client);
        ASSERT_EQ(connectDirect(client, device.localPort, future, &connection), VELTO_CLIENT_EC_OK);
    }
    void TearDown() override
    {
        if (client == nullptr) {
            return;
        }
        for (VeltoClientUdpTunnel* t : tunnels) {
            velto_client_udp_tunnel_stop(t);
            velto_client_udp_tunnel_free(t);
        }
        velto_client_future_free(future);
        velto_client_connection_free(connection);
        velto_client_stop(client);
        clientLog.reset();
        velto_client_free(client);
    }

    // Opens a tunnel to the service on a port the system chooses; the
    // open's result, and the port in *localPort when it opened.
    VeltoClientError openTunnel(const char* service, uint16_t* localPort)
    {
        VeltoClientUdpTunnel* tunnel = velto_client_udp_tunnel_new(connection);
        tunnels.push_back(tunnel);
        velto_client_udp_tunnel_open(tunnel, future, service, 0);
        VeltoClientError ec = velto_client_future_timed_wait(future, 10000);
        if (ec == VELTO_CLIENT_EC_OK && velto_client_udp_tunnel_get_local_port(tunnel, localPort) != VELTO_CLIENT_EC_OK) {
            return VELTO_CLIENT_EC_UNKNOWN;
        }
        return ec;
    }

    LoopbackDevice device;
    UdpEchoServer echo;
    Authorizer authorizer{device.device, "secret"};
    VeltoClient* client = nullptr;
    std::unique_ptr<ClientLogCapture> clientLog;
    VeltoClientConnection* connection = nullptr;
    VeltoClientFuture* future = nullptr;
    std::vector<VeltoClientUdpTunnel*> tunnels;
};

TEST_F(UdpTunnelEndToEndTest, DatagramsOfEverySizeComeBackIntact)
{
    uint16_t port = 0;
    ASSERT_EQ(openTunnel("echo", &port), VELTO_CLIENT_EC_OK);
    ASSERT_NE(port, 0);
    LocalSender sender(port);

    // Up to 1024 bytes travel whole each way; the rest in fragments, the
    // largest in 64 of them.
    const size_t sizes[] = {0, 1, 1024, 1400, 3000, 65507};
    for (size_t i = 0; i < std::size(sizes); i++) {
        SCOPED_TRACE(sizes[i]);
        Bytes payload = pattern(sizes[i], (uint8_t)i);
        ASSERT_TRUE(sender.send(payload));
        std::optional<Bytes> back = sender.receive();
        ASSERT_TRUE(back.has_value()) << "no echo";
        EXPECT_EQ(back->size(), payload.size());
        EXPECT_TRUE(*back == payload) << "intact";
    }
    EXPECT_EQ(echo.echoed.load(), (int)std::size(sizes));
    EXPECT_EQ(clientLog->count("Udp tunnel flow opened"), 1u) << "one sender, one flow";
}

TEST_F(UdpTunnelEndToEndTest, SeveralSendersGetTheirOwnFlowsAndAnswers)
{
    velto_test::DeviceLogCapture deviceLog(device.device, "info");
    uint16_t port = 0;
    ASSERT_EQ(openTunnel("echo", &port), VELTO_CLIENT_EC_OK);
    constexpr int kSenders = 4;
    constexpr int kRounds = 3;
    std::vector<std::unique_ptr<LocalSender>> senders;
    for (int s = 0; s < kSenders; s++) {
        senders.push_back(std::make_unique<LocalSender>(port));
    }
    // All senders at once in each round, whole and fragmented. The rounds go
    // in step because a connection has 16 datagram sends in flight at most and
    // a whole datagram that finds none free is dropped, as UDP may be: 4
    // senders of up to 3 fragments stay within that.
    auto payloadOf = [](int s, int r) { return pattern(100 + 1100 * r + s, (uint8_t)(s * kRounds + r)); };
    for (int r = 0; r < kRounds; r++) {
        SCOPED_TRACE(r);
        for (int s = 0; s < kSenders; s++) {
            ASSERT_TRUE(senders[s]->send(payloadOf(s, r)));
        }
        for (int s = 0; s < kSenders; s++) {
            std::optional<Bytes> back = senders[s]->receive();
            ASSERT_TRUE(back.has_value()) << "sender " << s;
            EXPECT_TRUE(*back == payloadOf(s, r)) << "sender " << s << " got " << back->size() << " bytes";
        }
    }
    for (int s = 0; s < kSenders; s++) {
        EXPECT_FALSE(senders[s]->receive(100).has_value()) << "sender " << s << ": nothing of the others";
    }
    EXPECT_EQ(clientLog->count("Udp tunnel flow opened"), (size_t)kSenders);
    EXPECT_EQ(deviceLog.count("Udp tunnel flow created, service: echo"), (size_t)kSenders);
}

TEST_F(UdpTunnelEndToEndTest, IdleFlowClosesAfterItsTimeoutAndTheSenderGetsANewOne)
{
    velto_test::DeviceLogCapture deviceLog(device.device, "info");
    ASSERT_EQ(velto_device_udp_tunnel_set_idle_timeout(device.device, 1), VELTO_DEVICE_OK);
    uint16_t port = 0;
    ASSERT_EQ(openTunnel("echo", &port), VELTO_CLIENT_EC_OK);
    LocalSender sender(port);
    ASSERT_TRUE(sender.send(pattern(10, 1)));
    ASSERT_TRUE(sender.receive().has_value());
    auto quiet = std::chrono::steady_clock::now();

    // The client closes the flow once it has been quiet for the granted second.
    EXPECT_TRUE(clientLog->waitFor("reason: idle timeout", 5000));
    // The device's flow closes too: by its own timer, or by the client's
    // delete when the client's timer fires first.
    EXPECT_TRUE(deviceLog.waitFor("Udp tunnel flow closed, port: ", 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 900ms);
    EXPECT_EQ(clientLog->count("Udp tunnel flow opened"), 1u);

    // The same sender is answered again, through a new flow.
    Bytes again = pattern(2000, 2);
    ASSERT_TRUE(sender.send(again));
    std::optional<Bytes> back = sender.receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == again);
    EXPECT_EQ(clientLog->count("Udp tunnel flow opened"), 2u);
    EXPECT_EQ(deviceLog.count("Udp tunnel flow created, service: echo"), 2u);
}

TEST_F(UdpTunnelEndToEndTest, ServicesTheClientMayNotUseOrThatDoNotExistAreRefused)
{
    struct Case {
        const char* service;
        VeltoClientError expected;
    };
    const Case cases[] = {
        {"secret", VELTO_CLIENT_EC_FORBIDDEN},  // the device's authorization says no
        {"missing", VELTO_CLIENT_EC_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        uint16_t port = 0;
        EXPECT_EQ(openTunnel(c.service, &port), c.expected);
        EXPECT_NE(velto_client_udp_tunnel_get_local_port(tunnels.back(), &port), VELTO_CLIENT_EC_OK)
            << "a refused tunnel has no local port";
    }
    EXPECT_EQ(echo.echoed.load(), 0);

    // The refusals leave the connection usable for an allowed service.
    uint16_t port = 0;
    ASSERT_EQ(openTunnel("echo", &port), VELTO_CLIENT_EC_OK);
    LocalSender sender(port);
    ASSERT_TRUE(sender.send(pattern(5, 5)));
    EXPECT_TRUE(sender.receive().has_value());
}

}  // namespace
}  // namespace velto::integration
