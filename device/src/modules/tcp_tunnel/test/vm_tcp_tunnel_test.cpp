// The TCP tunnel resources of a real device on loopback, asked by a test
// DTLS client, and the CBOR the module writes for a service.

#include <test_support/authorization_responder.h>
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>
#include <test_support/tcp_tunnel_services.h>

#include <modules/tcp_tunnel/vm_tcp_tunnel.h>
#include <util/vu_ip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using velto_test::AuthorizationResponder;
using velto_test::Bytes;
using velto_test::CoapTestClient;
using velto_test::DtlsTestClient;
using velto_test::TestDevice;

// The method number of a CoAP GET; the resources under test are registered for this method alone.
const uint8_t GET = 1;

// Packs a CoAP code the way it travels: the class in the top three bits, the detail in the low
// five. 2.05 is 2 << 5 | 5 = 69 and 4.04 is 4 << 5 | 4 = 132.
uint8_t code(int cls, int detail)
{
    return (uint8_t)(cls << 5 | detail);
}

// The CBOR of a short text: its head and its bytes.
Bytes text(const std::string& s)
{
    Bytes b;
    // A length up to 23 fits in the head byte itself, so "Id" becomes 0x62 and two letters. Longer
    // texts get 0x78 and one length byte, which holds for up to 255 bytes.
    if (s.size() < 24) {
        b.push_back((uint8_t)(0x60 | s.size()));
    } else {
        b.push_back(0x78);
        b.push_back((uint8_t)s.size());
    }
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Joins the parts in the order given, so an expected payload reads in the order the encoder writes
// it.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

vp_ip_address ipv4(const char* dotted)
{
    vp_ip_address a{};
    vu_ipv4_parse(dotted, &a);
    return a;
}

// Every test gets a freshly started device and its own DTLS session. The members are built before
// SetUp runs, so their results are only checked there, and a failed ASSERT in SetUp keeps the test
// body from running.
class TcpTunnelResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(d.device, nullptr);
        ASSERT_EQ(started, VELTO_DEVICE_OK);
        ASSERT_TRUE(dtls.handshake());
    }
    // A 4.xx answer still counts as a successful request; the expectation fails only when the
    // exchange itself does. The test then goes on with an unfilled response.
    CoapTestClient::Response get(const std::vector<std::string>& path)
    {
        CoapTestClient::Response r;
        EXPECT_TRUE(coap.request(GET, path, {}, &r));
        return r;
    }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse, so
    // the clients go before the device they talk to.
    TestDevice d;
    // Started before the client, which needs the port the device got.
    VeltoDeviceError started = d.start();
    DtlsTestClient dtls{d.localPort};
    CoapTestClient coap{dtls};
};

TEST_F(TcpTunnelResources, WithoutServicesTheListIsEmptyAndEveryIdIsNotFound)
{
    AuthorizationResponder authorization(d.device, AuthorizationResponder::ALLOW);
    CoapTestClient::Response list = get({"tcp-tunnels", "services"});
    EXPECT_EQ(list.code, code(2, 5));
    EXPECT_TRUE(list.hasContentFormat && list.contentFormat == 60);
    // An empty list is still an array: its start byte 0x9F directly followed by the break 0xFF.
    EXPECT_EQ(list.payload, (Bytes{0x9F, 0xFF}));
    EXPECT_EQ(authorization.actions(), std::vector<std::string>{"TcpTunnel:ListServices"});

    EXPECT_EQ(get({"tcp-tunnels", "services", "ssh"}).code, code(4, 4));
    EXPECT_EQ(get({"tcp-tunnels", "connect", "ssh"}).code, code(4, 4));
    EXPECT_EQ(authorization.actions().size(), 1u) << "unknown ids are refused without a question";

    // From here on questions are denied. The same path that gave 2.05 above now gives 4.03.
    authorization.release(AuthorizationResponder::DENY);
    EXPECT_EQ(get({"tcp-tunnels", "services"}).code, code(4, 3));
}

TEST_F(TcpTunnelResources, DescribeAndConnectAnswerTheServiceOnceAllowed)
{
    AuthorizationResponder authorization(d.device, AuthorizationResponder::ALLOW);
    // Left in place: the device frees it when it stops.
    velto_test::addTcpTunnelService(d.device, "web", "http", ipv4("192.0.2.7"), 8080, 4242, nullptr, nullptr,
                                    {{"label", "front"}});
    // Both ports need the two-byte integer form, 0x19 and then the high byte first: 8080 is 0x1F90
    // and 4242 is 0x1092. The last two 0xFF close the metadata map and then the service map.
    const Bytes expected = concat({{0xBF}, text("Id"), text("web"), text("Type"), text("http"), text("Host"),
                                   text("192.0.2.7"), text("Port"), {0x19, 0x1F, 0x90}, text("StreamPort"),
                                   {0x19, 0x10, 0x92}, text("Metadata"), {0xBF}, text("label"), text("front"),
                                   {0xFF, 0xFF}});
    for (const char* resource : {"services", "connect"}) {
        SCOPED_TRACE(resource);
        CoapTestClient::Response r = get({"tcp-tunnels", resource, "web"});
        EXPECT_EQ(r.code, code(2, 5));
        EXPECT_TRUE(r.hasContentFormat && r.contentFormat == 60);
        EXPECT_EQ(r.payload, expected);
    }
    // One question for each request, and only the action tells describe from connect, since their
    // payloads are equal.
    EXPECT_EQ(authorization.actions(), (std::vector<std::string>{"TcpTunnel:GetService", "TcpTunnel:Connect"}));
    // Type is expected before id within each question, although the module adds the id first.
    EXPECT_EQ(authorization.attributes(),
              (std::vector<std::string>{"TcpTunnel:ServiceType=http", "TcpTunnel:ServiceId=web",
                                        "TcpTunnel:ServiceType=http", "TcpTunnel:ServiceId=web"}));
    CoapTestClient::Response list = get({"tcp-tunnels", "services"});
    EXPECT_EQ(list.payload, concat({{0x9F}, text("web"), {0xFF}}));

    authorization.release(AuthorizationResponder::DENY);
    EXPECT_EQ(get({"tcp-tunnels", "connect", "web"}).code, code(4, 3));
}

TEST_F(TcpTunnelResources, AServiceGoneBeforeTheVerdictIsNotFound)
{
    AuthorizationResponder authorization(d.device, AuthorizationResponder::HOLD);
    vm_tcp_tunnel_service* service =
        velto_test::addTcpTunnelService(d.device, "brief", "ssh", ipv4("127.0.0.1"), 22, 1);
    CoapTestClient::Response r;
    // The request blocks until the held verdict is released, so it runs on its own thread while
    // this one removes the service.
    std::thread asker([&] { EXPECT_TRUE(coap.request(GET, {"tcp-tunnels", "connect", "brief"}, {}, &r, 8000)); });
    // Waits at most 500 times 5 ms, 2.5 seconds, for the question to arrive. Removing the service
    // earlier could give a 4.04 from the first lookup, and the second lookup would go untested.
    for (int i = 0; i < 500 && authorization.held() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(authorization.held(), 1u);
    velto_test::removeTcpTunnelService(d.device, service);
    // Even an allowed request must end in 4.04, because the verdict looks the id up again.
    authorization.release(AuthorizationResponder::ALLOW);
    // The other thread writes r, so it is read only after the join.
    asker.join();
    EXPECT_EQ(r.code, code(4, 4));
}

TEST(TcpTunnelEncoding, SizeFirstThenTheBytesWithIpv6HostsWrittenInFull)
{
    // A service on the stack that is never added to a module. Its id and type are literals, so it
    // must not go through vm_tcp_tunnel_service_remove, which frees them.
    vm_tcp_tunnel_service service{};
    vu_string_map_init(&service.metadata, vp_get_allocator());
    service.id = const_cast<char*>("v6");
    service.type = const_cast<char*>("t");
    service.address.type = VP_IPV6;
    service.address.ip[15] = 1;
    service.port = 1;
    service.streamPort = 2;
    size_t needed = 0;
    ASSERT_TRUE(vm_tcp_tunnel_service_encode(&service, nullptr, 0, &needed));
    Bytes buffer(needed);
    // Starts non-zero so that the final check for 0 can only pass if the encoder wrote the value.
    size_t stillNeeded = 99;
    // A buffer that is too small is no encoder error: the call still returns true and reports the
    // shortage through stillNeeded. The full encoding takes 90 bytes, so this call offers 89.
    ASSERT_TRUE(vm_tcp_tunnel_service_encode(&service, buffer.data(), needed - 1, &stillNeeded));
    EXPECT_GT(stillNeeded, 0u) << "one byte short does not fit";
    ASSERT_TRUE(vm_tcp_tunnel_service_encode(&service, buffer.data(), needed, &stillNeeded));
    EXPECT_EQ(stillNeeded, 0u);
    // Eight groups of four digits and seven colons make 39 characters, so this text takes the 0x78
    // form with a length byte of 0x27.
    const std::string host = "0000:0000:0000:0000:0000:0000:0000:0001";
    const Bytes expected = concat({{0xBF}, text("Id"), text("v6"), text("Type"), text("t"), text("Host"), text(host),
                                   text("Port"), {0x01}, text("StreamPort"), {0x02}, text("Metadata"), {0xBF, 0xFF},
                                   {0xFF}});
    EXPECT_EQ(buffer, expected);
    vu_string_map_deinit(&service.metadata);
}

} // namespace
