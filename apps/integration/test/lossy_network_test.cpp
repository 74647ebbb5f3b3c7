// The client library against the device runtime through a proxy that drops
// 5 % of the datagrams each way and duplicates, delays and reorders others:
// connecting, a block-wise CoAP exchange, a 16 MiB stream and UDP tunnel
// datagrams all come through intact, and nothing arrives twice.

#include "lossy_udp_proxy.hpp"
#include "tcp_tunnel_support.hpp"
#include "udp_tunnel_support.hpp"

#include <tunnel/udp_tunnel_impl/udp_tunnel_impl.hpp>
#include <velto_client.h>
#include <velto_device.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    // A new connection through the proxy with a UDP tunnel to "echo" open
    // on it; its local port.
    void openEchoTunnel(LossyUdpProxy& proxy, uint16_t* port)
    {
        VeltoClientConnection* connection = nullptr;
        ASSERT_EQ(connect(proxy, &connection), VELTO_CLIENT_EC_OK);
        VeltoClientUdpTunnel* tunnel = velto_client_udp_tunnel_new(connection);
        udpTunnels.push_back(tunnel);
        velto_client_udp_tunnel_open(tunnel, future, "echo", 0);
        ASSERT_EQ(velto_client_future_timed_wait(future, 30000), VELTO_CLIENT_EC_OK);
        ASSERT_EQ(velto_client_udp_tunnel_get_local_port(tunnel, port), VELTO_CLIENT_EC_OK);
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
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(openEchoTunnel(proxy, &port));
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

// One sender's lost flow request delays that sender only: B pings every
// 10 ms on its open flow while A, a new local socket, bursts and its flow
// request is lost on the way. B loses nothing and is answered quickly; A's
// flow is made when the request is sent again, and what A's flow could keep
// meanwhile comes back.
TEST_F(LossyNetworkTest, ALostFlowRequestDelaysOnlyItsOwnSender)
{
    LossyUdpProxy proxy(device.localPort, LossSchedule{});
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(openEchoTunnel(proxy, &port));

    // What B's pings look like towards the device, once B's flow is open, so
    // that the first other datagram on the way there, A's flow request, can
    // be told apart: the connection is otherwise quiet.
    std::mutex mutex;
    std::set<size_t> pingSizes;
    enum { PASSING, LEARNING, ARMED } filter = PASSING;
    int requestsLost = 0;
    proxy.setFilter([&](LossyUdpProxy::Direction direction, const Bytes& datagram) -> std::vector<Bytes> {
        std::lock_guard<std::mutex> lock(mutex);
        if (direction == LossyUdpProxy::Direction::TO_TARGET) {
            if (filter == LEARNING) {
                pingSizes.insert(datagram.size());
            } else if (filter == ARMED && pingSizes.count(datagram.size()) == 0 && requestsLost == 0) {
                requestsLost++;
                return {};
            }
        }
        return {datagram};
    });
    // Each datagram of the test starts with its number.
    auto numbered = [](size_t size, char fill, int number) {
        Bytes d(size, fill);
        memcpy(d.data(), &number, sizeof(number));
        return d;
    };
    auto numberOf = [](const Bytes& d) {
        int number = -1;
        memcpy(&number, d.data(), sizeof(number));
        return number;
    };
    LocalSender b(port);
    // B's pings, all of one size.
    int pings = 0;
    // True once this one's echo is back.
    auto pingAndWait = [&](int timeoutMs) {
        const Bytes ping = numbered(300, 'b', pings++);
        if (!b.send(ping)) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::optional<Bytes> back = b.receive(std::max<int>(1, (int)left.count()));
            if (back && *back == ping) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pingAndWait(5000)) << "B's flow does not answer";
    {
        std::lock_guard<std::mutex> lock(mutex);
        filter = LEARNING;
    }
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(pingAndWait(5000));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        filter = ARMED;
    }

    LocalSender a(port);
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; i++) {
        ASSERT_TRUE(a.send(numbered(100, 'a', i)));
    }
    // B pings every 10 ms, whatever comes back, until A is answered and a
    // little longer (bounded), then waits for the stragglers.
    using Clock = std::chrono::steady_clock;
    std::map<int, Clock::time_point> pingsSent;
    std::map<int, double> roundTripsMs;
    std::vector<int> fromA;
    const auto start = Clock::now();
    std::optional<Clock::time_point> aAnswered;
    // Takes what has come back, waiting for more until the time given.
    auto collectUntil = [&](Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p[2] = {{b.fd, POLLIN, 0}, {a.fd, POLLIN, 0}};
            if (poll(p, 2, (int)std::max<int64_t>(0, left)) <= 0) {
                return;
            }
            if ((p[0].revents & POLLIN) != 0) {
                if (auto d = b.receive(0)) {
                    const int number = numberOf(*d);
                    if (pingsSent.count(number) != 0 && roundTripsMs.count(number) == 0) {
                        roundTripsMs[number] =
                            std::chrono::duration<double, std::milli>(Clock::now() - pingsSent[number]).count();
                    }
                }
            }
            if ((p[1].revents & POLLIN) != 0) {
                if (auto d = a.receive(0)) {
                    fromA.push_back(numberOf(*d));
                    aAnswered = aAnswered.value_or(Clock::now());
                }
            }
        }
    };
    for (auto next = start; Clock::now() - start < 8s && (!aAnswered || Clock::now() - *aAnswered < 300ms);
         next += 10ms) {
        const int number = pings++;
        pingsSent[number] = Clock::now();
        ASSERT_TRUE(b.send(numbered(300, 'b', number)));
        collectUntil(next + 10ms);
    }
    collectUntil(Clock::now() + 500ms);
    const int lost = (int)(pingsSent.size() - roundTripsMs.size());
    std::vector<double> sorted;
    for (auto& [number, ms] : roundTripsMs) {
        sorted.push_back(ms);
    }
    std::sort(sorted.begin(), sorted.end());
    std::printf("B: %zu pings, %d lost, round trip median %.2f ms, worst %.2f ms; A answered after %.0f ms, "
                "%zu of its datagrams back\n",
                pingsSent.size(), lost, sorted.empty() ? 0 : sorted[sorted.size() / 2],
                sorted.empty() ? 0 : sorted.back(),
                aAnswered ? std::chrono::duration<double, std::milli>(*aAnswered - start).count() : -1.0,
                fromA.size());
    ASSERT_TRUE(aAnswered.has_value()) << "A's flow was never made";
    EXPECT_EQ(requestsLost, 1);
    EXPECT_GE(*aAnswered - start, 1s) << "A waited for its request to be sent again";
    EXPECT_EQ(lost, 0) << "B lost pings while A's flow was being made";
    ASSERT_FALSE(sorted.empty());
    // Without the wait of A's flow in front of them; the worst round trip
    // has some slack for a loaded machine and sanitizers.
    EXPECT_LT(sorted[sorted.size() / 2], 10.0) << "median of " << sorted.size();
    EXPECT_LT(sorted.back(), 100.0) << "worst of " << sorted.size();
    // What A's flow kept while it was being made comes back first, in order;
    // what it could not keep is lost, but nothing comes back out of order.
    const size_t kept = std::min<size_t>(kBurst, tunnel::UdpTunnelImpl::kMaxPending);
    ASSERT_GE(fromA.size(), kept);
    for (size_t i = 0; i < kept; i++) {
        EXPECT_EQ(fromA[i], (int)i) << "kept while its flow was made";
    }
    EXPECT_TRUE(std::is_sorted(fromA.begin(), fromA.end()));
}

}  // namespace
}  // namespace velto::integration
