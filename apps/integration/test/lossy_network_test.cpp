// The client library against the device runtime through a proxy that drops
// 5 % of the datagrams each way and duplicates, delays and reorders others:
// connecting, a block-wise CoAP exchange, a 16 MiB stream and UDP tunnel
// datagrams all come through intact, and nothing arrives twice.

#include "lossy_udp_proxy.hpp"
#include "tcp_tunnel_support.hpp"
#include "udp_tunnel_support.hpp"

#include <velto_client.h>
#include <velto_device.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

LossSchedule lossy(uint64_t seed)
{
    LossSchedule s;
    s.seed = seed;
    s.loss = 0.05;
    s.duplicate = 0.05;
    s.reorder = 0.05;
    s.maxDelayMs = 2;
    return s;
}

class LossyNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_NE(echo.port, 0);
        ASSERT_EQ(addEchoServices(device.device, echo.port), VELTO_DEVICE_OK);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
        authorization = std::make_unique<AuthorizationResponder>(device.device, AuthorizationResponder::ALLOW);
        client = velto_client_new();
        ASSERT_NE(client, nullptr);
        future = velto_client_future_new(client);
    }
    void TearDown() override
    {
        for (VeltoClientUdpTunnel* t : udpTunnels) {
            velto_client_udp_tunnel_stop(t);
            velto_client_udp_tunnel_free(t);
        }
        for (VeltoClientTcpTunnel* t : tcpTunnels) {
            velto_client_tcp_tunnel_free(t);
        }
        for (VeltoClientConnection* c : connections) {
            velto_client_connection_free(c);
        }
        if (client != nullptr) {
            velto_client_future_free(future);
            velto_client_stop(client);
            velto_client_free(client);
        }
        authorization.reset();
    }

    // A new connection through the proxy; the connect's result.
    VeltoClientError connect(LossyUdpProxy& proxy, VeltoClientConnection** connection)
    {
        VeltoClientError ec = connectDirect(client, proxy.port(), future, connection);
        connections.push_back(*connection);
        return ec;
    }

    LoopbackDevice device;
    UdpEchoServer echo;
    std::unique_ptr<AuthorizationResponder> authorization;
    VeltoClient* client = nullptr;
    VeltoClientFuture* future = nullptr;
    std::vector<VeltoClientConnection*> connections;
    std::vector<VeltoClientUdpTunnel*> udpTunnels;
    std::vector<VeltoClientTcpTunnel*> tcpTunnels;
};

TEST_F(LossyNetworkTest, EachConnectSucceedsAndOpensOneDeviceConnection)
{
    velto_test::ConnectionEvents events(device.device);
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world");
    ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);
    // The device's connection events so far, by connection. A close the
    // schedule drops leaves the device's end open until its keep-alive gives
    // up, so only the openings are counted.
    std::map<VeltoDeviceConnectionRef, int> opened;
    auto drainEvents = [&](int waitMs) {
        VeltoDeviceConnectionRef ref = 0;
        VeltoDeviceConnectionEvent event = -1;
        while (events.next(&ref, &event, waitMs)) {
            opened[ref] += event == VELTO_DEVICE_CONNECTION_EVENT_OPENED ? 1 : 0;
        }
    };
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    constexpr int kConnects = 5;
    for (uint64_t seed = 1; seed <= kConnects; seed++) {
        SCOPED_TRACE(seed);
        LossyUdpProxy proxy(device.localPort, lossy(seed));
        ASSERT_NE(proxy.port(), 0);
        VeltoClientConnection* connection = nullptr;
        ASSERT_EQ(connect(proxy, &connection), VELTO_CLIENT_EC_OK);
        VeltoClientCoap* get = velto_client_coap_new(connection, "GET", "/hello");
        velto_client_coap_execute(get, future);
        EXPECT_EQ(velto_client_future_timed_wait(future, 30000), VELTO_CLIENT_EC_OK);
        velto_client_coap_free(get);
        velto_client_connection_close(connection, future);
        EXPECT_EQ(velto_client_future_timed_wait(future, 10000), VELTO_CLIENT_EC_OK);
        auto counts = proxy.counts();
        dropped += counts.dropped;
        duplicated += counts.duplicated;
    }
    drainEvents(300);
    EXPECT_EQ(opened.size(), (size_t)kConnects) << "one device connection per connect";
    for (auto& [ref, count] : opened) {
        EXPECT_EQ(count, 1) << "connection " << ref << " opened " << count << " times";
    }
    EXPECT_GT(dropped, 0u) << "the schedule dropped datagrams";
    EXPECT_GT(duplicated, 0u) << "the schedule duplicated datagrams";
    EXPECT_EQ(hello.served(), kConnects);
}

TEST_F(LossyNetworkTest, BlockwiseCoapExchangeArrivesIntactBothWays)
{
    velto_test::CoapResponder echoResource(device.device, VELTO_DEVICE_COAP_POST, {"echo"},
                                           velto_test::CoapResponder::Echo{205});
    ASSERT_EQ(echoResource.initResult, VELTO_DEVICE_OK);
    LossyUdpProxy proxy(device.localPort, lossy(7));
    VeltoClientConnection* connection = nullptr;
    ASSERT_EQ(connect(proxy, &connection), VELTO_CLIENT_EC_OK);

    // 17 blocks up and as many down; each lost block costs a retransmission
    // timeout of two seconds or more.
    std::string body = pattern(16 * 1024 + 17, 3);
    VeltoClientCoap* post = velto_client_coap_new(connection, "POST", "/echo");
    ASSERT_EQ(velto_client_coap_set_request_payload(post, 42, body.data(), body.size()), VELTO_CLIENT_EC_OK);
    velto_client_coap_execute(post, future);
    ASSERT_EQ(velto_client_future_timed_wait(future, 90000), VELTO_CLIENT_EC_OK);
    uint16_t status = 0;
    void* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(velto_client_coap_get_response_status_code(post, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 205);
    ASSERT_EQ(velto_client_coap_get_response_payload(post, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(length, body.size());
    EXPECT_TRUE(std::string(static_cast<const char*>(payload), length) == body) << "intact";
    velto_client_coap_free(post);
    EXPECT_EQ(echoResource.served(), 1) << "the handler ran once for the whole upload";
    EXPECT_GT(proxy.counts().dropped, 0u);
}

TEST_F(LossyNetworkTest, SixteenMebibyteStreamArrivesIntact)
{
    std::mutex mutex;
    std::string atDevice;
    TcpServer sink([&](int fd) {
        std::string received;
        readToEnd(fd, &received, 300000);
        {
            std::lock_guard<std::mutex> lock(mutex);
            atDevice = std::move(received);
        }
        shutdown(fd, SHUT_WR);
    });
    DeviceTcpService service(device.device, "sink", sink.port());
    LossyUdpProxy proxy(device.localPort, lossy(11));
    VeltoClientConnection* connection = nullptr;
    ASSERT_EQ(connect(proxy, &connection), VELTO_CLIENT_EC_OK);
    VeltoClientTcpTunnel* tunnel = velto_client_tcp_tunnel_new(connection);
    tcpTunnels.push_back(tunnel);
    velto_client_tcp_tunnel_open(tunnel, future, "sink", 0);
    ASSERT_EQ(velto_client_future_timed_wait(future, 30000), VELTO_CLIENT_EC_OK);
    uint16_t port = 0;
    ASSERT_EQ(velto_client_tcp_tunnel_get_local_port(tunnel, &port), VELTO_CLIENT_EC_OK);

    std::string data = pattern(16 << 20, 5);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, data.data(), data.size()));
    shutdown(fd, SHUT_WR);
    // The device's side ends once the sink has read to the end.
    EXPECT_EQ(readToEnd(fd, nullptr, 300000), End::ORDERLY);
    close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(atDevice.size(), data.size());
    EXPECT_TRUE(atDevice == data) << "intact";
    auto counts = proxy.counts();
    EXPECT_GT(counts.dropped, 100u);
    EXPECT_GT(counts.duplicated, 100u);
    EXPECT_GT(counts.reordered, 100u);
}

TEST_F(LossyNetworkTest, TunnelDatagramsArriveIntactAndNeverTwice)
{
    LossyUdpProxy proxy(device.localPort, lossy(13));
    VeltoClientConnection* connection = nullptr;
    ASSERT_EQ(connect(proxy, &connection), VELTO_CLIENT_EC_OK);
    VeltoClientUdpTunnel* tunnel = velto_client_udp_tunnel_new(connection);
    udpTunnels.push_back(tunnel);
    velto_client_udp_tunnel_open(tunnel, future, "echo", 0);
    ASSERT_EQ(velto_client_future_timed_wait(future, 30000), VELTO_CLIENT_EC_OK);
    uint16_t port = 0;
    ASSERT_EQ(velto_client_udp_tunnel_get_local_port(tunnel, &port), VELTO_CLIENT_EC_OK);
    LocalSender local(port);

    // The first datagram creates the flow, and a loss in that exchange costs
    // the flow request a retransmission seconds later, while the datagrams
    // behind it are dropped: the flow is made with a probe before counting.
    const Bytes probe{'p', 'r', 'o', 'b', 'e'};
    bool open = false;
    for (int i = 0; i < 20 && !open; i++) {
        ASSERT_TRUE(local.send(probe));
        while (auto d = local.receive(500)) {
            open = open || *d == probe;
        }
    }
    ASSERT_TRUE(open) << "no probe came back";
    const int probesEchoed = echo.echoed.load();

    // Each datagram starts with its number; whole ones and fragmented ones.
    // A few at a time, as the tunnel carries 16 sends in flight at most.
    constexpr int kDatagrams = 240;
    std::map<int, std::string> sent;
    std::map<int, int> arrivals;
    int damaged = 0;
    auto take = [&](const Bytes& datagram) {
        if (datagram == probe) {
            return;  // a duplicate of a probe, late
        }
        std::string d(datagram.begin(), datagram.end());
        int number = -1;
        if (d.size() >= 4) {
            memcpy(&number, d.data(), 4);
        }
        auto it = sent.find(number);
        if (it == sent.end() || it->second != d) {
            damaged++;
            return;
        }
        arrivals[number]++;
    };
    for (int i = 0; i < kDatagrams; i++) {
        std::string d = pattern(i % 3 == 0 ? 2500 + i : 40 + i * 3, (uint32_t)i);
        memcpy(d.data(), &i, 4);
        sent[i] = d;
        ASSERT_TRUE(local.send(Bytes(d.begin(), d.end())));
        if (i % 4 == 3) {
            while (auto d = local.receive(30)) {
                take(*d);
            }
        }
    }
    while (auto d = local.receive(1000)) {
        take(*d);
    }
    EXPECT_EQ(damaged, 0);
    for (auto& [number, count] : arrivals) {
        EXPECT_EQ(count, 1) << "datagram " << number << " arrived " << count << " times";
    }
    EXPECT_LE(echo.echoed.load() - probesEchoed, kDatagrams) << "the device passed on nothing twice";
    // Loss on both legs of the round trip and of any one fragment loses the
    // datagram; most still come back.
    EXPECT_GE(arrivals.size(), (size_t)kDatagrams * 6 / 10);
    EXPECT_GT(proxy.counts().duplicated, 0u);
}

}  // namespace
}  // namespace velto::integration
