// The remote connect end to end on loopback: our client with only the remote
// attempt on, a load balancer stand-in over HTTPS (its root trusted by the
// test), the test relay node, and the real device runtime behind it. The test
// relay forwards connection packets to the device's local UDP port: this build
// has no attach service, so the relay node knows the device's endpoint from
// the test instead of from an attach.

#include "relayed_journey_steps.hpp"
#include "tcp_tunnel_support.hpp"

#include <api/api_connection.hpp>
#include <api/api_context.hpp>
#include <api/test/connection_support.hpp>
#include <client_relay/client_lb.hpp>
#include <connection/connection.hpp>
#include <connection/relay_channel_candidate.hpp>
#include <http_client/test/lb_server_process.hpp>
#include <test_relay.hpp>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velto::testing::LbServer;
using velto::testing::sharedLbServer;

boost::asio::ip::udp::endpoint loopbackUdp(uint16_t port)
{
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// The load balancer's success answer naming one relay node.
json relayAnswer(velto::testing::TestRelay& relay)
{
    return json{{"status", "relay"},
                {"relayToken", "test-relay-token"},
                {"relayFingerprintsFull", {relay.fingerprint()}},
                {"stun", {{"host", "127.0.0.1"}, {"port", 3479}}},
                {"relays", {{{"protocol", "udp"}, {"host", "127.0.0.1"}, {"port", relay.port()}, {"az", "test"}}}}};
}

json step(json body)
{
    return json{{"status", 200}, {"json", std::move(body)}};
}

class RemoteConnectTest : public velto::testing::DeviceRuntimeFixture {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_TEST_SERVER_TOOLS();
        ASSERT_TRUE(pki.ok()) << pki.error();
        DeviceRuntimeFixture::SetUp();
        authorization = std::make_unique<AuthorizationResponder>(device.device, AuthorizationResponder::ALLOW);
        std::string root = pki.pem("ca");
        connection::RelayChannelCandidate::setClientLBHook(
            [root](ClientLB& lb) { lb.httpClient()->addRootCertificate(root); });
    }
    void TearDown() override
    {
        DeviceRuntimeFixture::TearDown();
        connection::RelayChannelCandidate::setClientLBHook(nullptr);
        authorization.reset();
    }

    velto::testing::TestRelayConfig relayConfig()
    {
        velto::testing::TestRelayConfig config;
        config.device = loopbackUdp(device.localPort);
        return config;
    }

    // A connection with only the remote attempt, to the device behind `lb`.
    VeltoClientConnection* remoteOnly(const velto::testing::LbServer& lb, bool ignoreNotAttached = false)
    {
        json options{{"Remote", true},          {"Local", false},
                     {"Rendezvous", false},     {"ProductId", "pr-test"},
                     {"DeviceId", "de-test"},   {"ServerUrl", lb.baseUrl()},
                     {"ServerKey", "sk-test"},  {"ConnectTimeout", 20000},
                     {"IgnoreDeviceNotAttached", ignoreNotAttached}};
        return newConnection(options.dump().c_str());
    }

    // The relay and the load balancer take longer than a direct connect.
    VeltoClientError connect(VeltoClientConnection* c) { return DeviceRuntimeFixture::connect(c, 30000); }

    json info(VeltoClientConnection* c)
    {
        char* text = nullptr;
        if (velto_client_connection_get_info(c, &text) != VELTO_CLIENT_EC_OK) {
            return nullptr;
        }
        json value = json::parse(text, nullptr, false);
        velto_client_string_free(text);
        return value;
    }

    // Python makes the PKI and runs the load balancer: both are made once per
    // test program, and each test gives the load balancer its own scenario.
    const velto::testing::TestPki& pki = velto::testing::sharedTestPki();
    std::unique_ptr<AuthorizationResponder> authorization;
};

TEST_F(RemoteConnectTest, ReachesTheDeviceThroughTheRelayAndCarriesCoapAndAStream)
{
    velto::testing::TestRelay relay(relayConfig());
    LbServer& lb = sharedLbServer({step(relayAnswer(relay))});
    ASSERT_TRUE(lb.started());
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    TcpServer echoServer{&TcpServer::echo};
    DeviceTcpService service(device.device, "echo", echoServer.port());

    VeltoClientConnection* c = remoteOnly(lb);
    VeltoClientListener* events = velto_client_listener_new(client);
    listeners.push_back(events);
    ASSERT_EQ(velto_client_connection_events_init_listener(c, events), VELTO_CLIENT_EC_OK);
    ASSERT_EQ(connect(c), VELTO_CLIENT_EC_OK);
    int event = -1;
    VeltoClientFuture* next = newFuture();
    velto_client_listener_connection_event(events, next, &event);
    ASSERT_EQ(velto_client_future_timed_wait(next, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(event, VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);

    // The path is the relay channel, and the connection info says the remote attempt succeeded.
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_DIRECT;
    ASSERT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(type, VELTO_CLIENT_CONNECTION_TYPE_RELAY);
    EXPECT_EQ(info(c), (json{{"UdpRelayError", VELTO_CLIENT_EC_OK}}));
    std::string activeChannel;
    api::ApiConnection* apiConnection = api::ApiConnection::fromHandle(c);
    api::postAndWait(apiConnection->getContext()->getCoreIoContext(), [&] {
        auto channel = apiConnection->getConnection()->getDtls()->getActiveChannel();
        activeChannel = channel ? channel->getName() : "";
    });
    EXPECT_EQ(activeChannel, "ClientRelayChannel");

    // The load balancer got what the relay channel candidate sends.
    auto requests = lb.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/clients/connect");
    EXPECT_EQ(requests[0]["headers"]["x-api-key"], "sk-test");

    auto makeFuture = [this] { return newFuture(); };
    // A CoAP request through the relay.
    expectHelloOverCoap(c, makeFuture);
    // A stream through the relay: a TCP tunnel's connection, echoed by the device's service.
    expectTunnelEcho(c, makeFuture, tcpTunnels, 64 * 1024, 7);

    auto stats = relay.stats();
    EXPECT_EQ(stats.registrations, 1);
    EXPECT_GT(stats.toDevice, 20u);
    EXPECT_GT(stats.toClient, 20u);
}

TEST_F(RemoteConnectTest, DeviceInAnotherRegionMakesOneMoreLoadBalancerRequest)
{
    velto::testing::TestRelayConfig elsewhere = relayConfig();
    elsewhere.attachAnswers = {{{"Attached", true}, {"InCurrentRegion", false}}};
    velto::testing::TestRelay wrongRegion(elsewhere);
    velto::testing::TestRelay rightRegion(relayConfig());
    LbServer& lb = sharedLbServer({step(relayAnswer(wrongRegion)), step(relayAnswer(rightRegion))});
    ASSERT_TRUE(lb.started());

    VeltoClientConnection* c = remoteOnly(lb, true);
    ASSERT_EQ(connect(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(lb.requests().size(), 2u);
    EXPECT_EQ(wrongRegion.stats().registrations, 0);
    EXPECT_EQ(rightRegion.stats().registrations, 1);
    json body = json::parse(lb.requests()[0]["body"].get<std::string>(), nullptr, false);
    EXPECT_EQ(body["ignoreNotAttached"], true);
}

TEST_F(RemoteConnectTest, DeviceInAnotherRegionTwiceGivesUp)
{
    velto::testing::TestRelayConfig elsewhere = relayConfig();
    elsewhere.attachAnswers = {{{"Attached", true}, {"InCurrentRegion", false}}};
    velto::testing::TestRelay first(elsewhere);
    velto::testing::TestRelay second(elsewhere);
    velto::testing::TestRelay never(relayConfig());
    LbServer& lb = sharedLbServer({step(relayAnswer(first)), step(relayAnswer(second)), step(relayAnswer(never))});
    ASSERT_TRUE(lb.started());

    VeltoClientConnection* c = remoteOnly(lb, true);
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    EXPECT_EQ(lb.requests().size(), 2u);
    EXPECT_EQ(never.stats().handshakes, 0);
    EXPECT_EQ(info(c), (json{{"UdpRelayError", VELTO_CLIENT_EC_NOT_ATTACHED}}));
}

TEST_F(RemoteConnectTest, LoadBalancerRefusalsEndTheConnect)
{
    struct Case {
        const char* name;
        json step;
        VeltoClientError expected;
    };
    auto errorStep = [](int status, int code) {
        return json{{"status", status}, {"json", {{"error", {{"code", code}, {"message", "refused"}}}}}};
    };
    const Case cases[] = {
        {"device not attached", errorStep(404, 2), VELTO_CLIENT_EC_NOT_ATTACHED},
        {"unknown device", errorStep(404, 4), VELTO_CLIENT_EC_UNKNOWN_DEVICE_ID},
        {"forbidden", errorStep(403, 0), VELTO_CLIENT_EC_FORBIDDEN},
        {"bad request", errorStep(400, 1), VELTO_CLIENT_EC_BAD_REQUEST},
        {"no relays", step({{"status", "relay"}, {"relayToken", "t"}, {"relays", json::array()}}),
         VELTO_CLIENT_EC_BAD_RESPONSE},
    };
    for (const auto& c : cases) {
        LbServer& lb = sharedLbServer({c.step});
        ASSERT_TRUE(lb.started()) << c.name;
        VeltoClientConnection* connection = remoteOnly(lb);
        EXPECT_EQ(connect(connection), VELTO_CLIENT_EC_NO_CHANNELS) << c.name;
        EXPECT_EQ(info(connection), (json{{"UdpRelayError", c.expected}})) << c.name;
    }
}

TEST_F(RemoteConnectTest, RelayNodeWithAnotherFingerprintIsRefused)
{
    velto::testing::TestRelay relay(relayConfig());
    json answer = relayAnswer(relay);
    answer["relayFingerprintsFull"] = {std::string(64, 'a')};
    LbServer& lb = sharedLbServer({step(answer)});
    ASSERT_TRUE(lb.started());
    VeltoClientConnection* c = remoteOnly(lb);
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    EXPECT_EQ(info(c), (json{{"UdpRelayError", VELTO_CLIENT_EC_BAD_RESPONSE}}));
    // The relay node counts the handshake on its own thread, maybe after the
    // client has already given up.
    relay.waitFor([](const velto::testing::TestRelayStats& s) { return s.handshakes > 0; });
    auto stats = relay.stats();
    EXPECT_EQ(stats.handshakes, 1);
    EXPECT_EQ(stats.registrations + stats.otherRecords + stats.keepAliveRequests, 0);
}

} // namespace
} // namespace velto::integration
