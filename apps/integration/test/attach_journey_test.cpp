// One journey on loopback: a device attaches to the test attach service and
// uploads its server connect token; a client with only the remote attempt
// asks the load balancer stand-in with that token, reaches the device through
// the test relay node, which forwards to the endpoint the device attached
// from, runs a CoAP request and a stream; then the attach service goes away
// and the device reports that it is detached.

#include "relayed_journey_steps.hpp"
#include "tcp_tunnel_support.hpp"

#include <api/test/connection_support.hpp>
#include <client_relay/client_lb.hpp>
#include <connection/relay_channel_candidate.hpp>
#include <http_client/test/lb_server_process.hpp>
#include <test_relay.hpp>
#include <test_support/attach_test_device.h>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using nlohmann::json;
using velto_test::AttachTestServer;

const char* const TOKEN = "sct-journey-1";

class AttachJourneyTest : public velto::testing::ConnectionFixture {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_TEST_SERVER_TOOLS();
        ASSERT_TRUE(pki.ok()) << pki.error();
        std::string root = pki.pem("ca");
        connection::RelayChannelCandidate::setClientLBHook(
            [root](ClientLB& lb) { lb.httpClient()->addRootCertificate(root); });
        ConnectionFixture::SetUp();
    }
    void TearDown() override
    {
        ConnectionFixture::TearDown();
        connection::RelayChannelCandidate::setClientLBHook(nullptr);
    }

    velto::testing::TestPki pki;
};

TEST_F(AttachJourneyTest, RemoteClientReachesAnAttachedDevice)
{
    // The device attaches, with a short keep-alive so that losing the
    // service shows soon, and uploads its token.
    velto_test::TestCa ca{"journey attach ca"};
    AttachTestServer attach(ca);
    ASSERT_NE(attach.port(), 0);
    AttachTestServer::Step attached;
    attached.keepAliveInterval = 300;
    attached.keepAliveRetryInterval = 100;
    attached.keepAliveMaxRetries = 3;
    attach.script({attached});
    LoopbackDevice device;
    ASSERT_NE(device.device, nullptr);
    velto_test::aimAtAttachServer(device.device, ca, attach.port(), 200, 3600000);
    velto_test::DeviceEvents events(device.device);
    ASSERT_EQ(velto_device_add_server_connect_token(device.device, TOKEN), VELTO_DEVICE_OK);
    ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_ATTACHED, 15000));
    EXPECT_EQ(attach.count(std::string("sct ") + TOKEN), 1u);
    AuthorizationResponder authorization(device.device, AuthorizationResponder::ALLOW);
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    TcpServer echoServer{&TcpServer::echo};
    DeviceTcpService service(device.device, "echo", echoServer.port());

    // The relay node reaches the device where the attach service sees it.
    uint16_t attachedFrom = attach.devicePort();
    ASSERT_NE(attachedFrom, 0);
    ASSERT_NE(attachedFrom, device.localPort);
    velto::testing::TestRelayConfig relayConfig;
    relayConfig.device = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), attachedFrom);
    velto::testing::TestRelay relay(relayConfig);
    json answer{{"status", "relay"},
                {"relayToken", "test-relay-token"},
                {"relayFingerprintsFull", {relay.fingerprint()}},
                {"relays", {{{"protocol", "udp"}, {"host", "127.0.0.1"}, {"port", relay.port()}, {"az", "test"}}}}};
    velto::testing::LbServer lb(pki, {json{{"status", 200}, {"json", answer}}});
    ASSERT_TRUE(lb.started());

    // The client knows the device only by its ids and the token.
    char* key = nullptr;
    ASSERT_EQ(velto_client_create_private_key(client, &key), VELTO_CLIENT_EC_OK);
    VeltoClientConnection* c = velto_client_connection_new(client);
    connections.push_back(c);
    json options{{"Local", false},          {"Rendezvous", false},        {"ProductId", "pr-test"},
                 {"DeviceId", "de-test"},   {"ServerUrl", lb.baseUrl()},  {"ServerConnectToken", TOKEN},
                 {"ConnectTimeout", 20000}};
    ASSERT_EQ(velto_client_connection_set_options(c, options.dump().c_str()), VELTO_CLIENT_EC_OK);
    ASSERT_EQ(velto_client_connection_set_private_key(c, key), VELTO_CLIENT_EC_OK);
    velto_client_string_free(key);
    VeltoClientFuture* connected = newFuture();
    velto_client_connection_connect(c, connected);
    ASSERT_EQ(velto_client_future_timed_wait(connected, 30000), VELTO_CLIENT_EC_OK);
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_DIRECT;
    ASSERT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(type, VELTO_CLIENT_CONNECTION_TYPE_RELAY);

    // The load balancer was asked with the token the device had uploaded.
    auto requests = lb.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/clients/connect-sct");
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("SCT ") + TOKEN);
    EXPECT_FALSE(requests[0]["headers"].contains("x-api-key"));
    json body = json::parse(requests[0]["body"].get<std::string>(), nullptr, false);
    EXPECT_EQ(body["productId"], "pr-test");
    EXPECT_EQ(body["deviceId"], "de-test");

    auto makeFuture = [this] { return newFuture(); };
    // A CoAP request through the relay.
    expectHelloOverCoap(c, makeFuture);
    // A stream through the relay: a TCP tunnel's connection, echoed by the device's service.
    expectTunnelEcho(c, makeFuture, tcpTunnels, 16 * 1024, 3);
    EXPECT_EQ(relay.stats().registrations, 1);

    // The attach service goes away: the keep-alive runs out and the device
    // reports it, still attached until then.
    EXPECT_EQ(events.all(), std::vector<int>{VELTO_DEVICE_EVENT_ATTACHED});
    attach.stop();
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_DETACHED, 15000));
    EXPECT_EQ(events.all(), (std::vector<int>{VELTO_DEVICE_EVENT_ATTACHED, VELTO_DEVICE_EVENT_DETACHED}));
}

} // namespace
} // namespace velto::integration
