#include "libevent_platform.h"

#include <modules/libevent/vm_libevent_link.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

using libevent_test::LibeventPlatform;
using libevent_test::sendTo;

TEST_F(LibeventPlatform, UdpReceivesFromIpv4SenderAsMappedAndAnswersThroughTheSameSocket)
{
    Waiter bind, wait, send;
    init(bind);
    init(wait);
    init(send);
    vc_error ec;
    vp_udp_socket* sock = boundSocket(0, bind, &ec);
    ASSERT_EQ(ec, VC_EC_OK);
    EXPECT_NE(bind.thread, std::this_thread::get_id());
    uint16_t port = 0;
    locked([&] { port = vp_udp_get_local_port(&pl.udp, sock); });
    ASSERT_NE(port, 0);

    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    sockaddr_in peer{};
    int fd = loopbackSocket(&peer);
    sendTo(fd, port, {1, 2, 3});
    ASSERT_EQ(wait.wait(), VC_EC_OK);

    uint8_t buffer[1500];
    size_t length = 0;
    vp_udp_endpoint from{};
    locked([&] { ec = vp_udp_recv_from(&pl.udp, sock, &from, buffer, sizeof(buffer), &length); });
    ASSERT_EQ(ec, VC_EC_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(from.ip.type, (uint32_t)VP_IPV6);
    const uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(0, memcmp(from.ip.ip, mappedLoopback, 16));
    EXPECT_EQ(from.port, ntohs(peer.sin_port));

    // Nothing more is waiting.
    locked([&] { ec = vp_udp_recv_from(&pl.udp, sock, &from, buffer, sizeof(buffer), &length); });
    EXPECT_EQ(ec, VC_EC_AGAIN);

    const uint8_t answer[] = {9, 8};
    locked([&] { vp_udp_async_send_to(&pl.udp, sock, &from, answer, sizeof(answer), &send.completion); });
    ASSERT_EQ(send.wait(), VC_EC_OK);
    uint8_t got[16];
    EXPECT_EQ(recv(fd, got, sizeof(got), 0), 2);
    EXPECT_EQ(got[0], 9);

    // A datagram larger than the receive buffer is dropped, not cut short.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    sendTo(fd, port, std::vector<uint8_t>(2000, 7));
    ASSERT_EQ(wait.wait(2), VC_EC_OK);
    locked([&] { ec = vp_udp_recv_from(&pl.udp, sock, &from, buffer, sizeof(buffer), &length); });
    EXPECT_EQ(ec, VC_EC_AGAIN);

    close(fd);
    locked([&] { vp_udp_destroy(&pl.udp, sock); });
    deinit(bind);
    deinit(wait);
    deinit(send);
}

// The read event stays registered and fires on arrivals only, so a wait must
// still see datagrams that are already queued: it completes at once until a
// read finds the socket empty, and then only when a new datagram comes.
TEST_F(LibeventPlatform, UdpWaitsCompleteWhileDatagramsAreQueuedAndAfterTheDrainOnlyOnArrival)
{
    Waiter bind, wait;
    init(bind);
    init(wait);
    vc_error ec;
    vp_udp_socket* sock = boundSocket(0, bind, &ec);
    ASSERT_EQ(ec, VC_EC_OK);
    uint16_t port = 0;
    locked([&] { port = vp_udp_get_local_port(&pl.udp, sock); });
    sockaddr_in peer{};
    int fd = loopbackSocket(&peer);
    const int queued = 100;
    for (int i = 0; i < queued; i++) {
        sendTo(fd, port, {(uint8_t)i, 0xAA});
    }
    std::vector<int> order;
    auto readUpTo = [&](int n) {
        for (int i = 0; i < n; i++) {
            uint8_t buffer[1500];
            size_t length = 0;
            vp_udp_endpoint from{};
            locked([&] { ec = vp_udp_recv_from(&pl.udp, sock, &from, buffer, sizeof(buffer), &length); });
            if (ec != VC_EC_OK) {
                return;
            }
            EXPECT_EQ(length, 2u);
            order.push_back(buffer[0]);
        }
    };

    // Queued before the first wait.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    ASSERT_EQ(wait.wait(1), VC_EC_OK);
    readUpTo(10);
    // Not drained yet: the next wait completes without a new arrival.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    ASSERT_EQ(wait.wait(2), VC_EC_OK);
    readUpTo(queued);
    EXPECT_EQ(ec, VC_EC_AGAIN);
    ASSERT_EQ(order.size(), (size_t)queued);
    for (int i = 0; i < queued; i++) {
        EXPECT_EQ(order[i], i);
    }

    // Drained: the wait stays pending until the next datagram.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(wait.count(), 2u);
    sendTo(fd, port, {(uint8_t)queued, 0xAA});
    ASSERT_EQ(wait.wait(3), VC_EC_OK);
    readUpTo(1);
    EXPECT_EQ(order.back(), queued);

    close(fd);
    locked([&] { vp_udp_destroy(&pl.udp, sock); });
    deinit(bind);
    deinit(wait);
}

// Datagrams queued from two peers come out one read at a time, whole and in
// order across batches, each with its own source; one larger than the
// caller's buffer is dropped without taking its neighbours along, and a
// caller with a buffer larger than any batch slot still gets a large datagram.
TEST_F(LibeventPlatform, UdpQueuedDatagramsArriveWholeInOrderWithTheirSources)
{
    Waiter bind, wait;
    init(bind);
    init(wait);
    uint16_t port = 0;
    vp_udp_socket* sock = boundWithPort(bind, &port);
    sockaddr_in peers[2]{};
    int fds[2] = {loopbackSocket(&peers[0]), loopbackSocket(&peers[1])};

    struct Sent {
        int peer;
        size_t size;
    };
    std::vector<Sent> sent;
    const int count = 75;  // more than two batches
    for (int i = 0; i < count; i++) {
        size_t size = i == 5 ? 2000 : i == 6 ? 1500 : i == 40 ? 1 : (size_t)(i * 37 % 300 + 2);
        sent.push_back({i % 2, size});
        std::vector<uint8_t> data(size, (uint8_t)i);
        sendTo(fds[i % 2], port, data);
    }
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    ASSERT_EQ(wait.wait(1), VC_EC_OK);

    struct Got {
        int index;
        size_t length;
        uint16_t port;
        bool whole;
    };
    std::vector<Got> got;
    std::vector<uint8_t> buffer(1500);
    size_t length = 0;
    vp_udp_endpoint from{};
    for (int attempt = 0; attempt < 4 * count && got.size() < (size_t)count - 1; attempt++) {
        if (receive(sock, buffer, &length, &from) == VC_EC_OK) {
            bool whole = std::all_of(buffer.begin(), buffer.begin() + (long)length,
                                     [&](uint8_t b) { return b == buffer[0]; });
            got.push_back({buffer[0], length, from.port, whole});
        }
    }
    EXPECT_EQ(receive(sock, buffer, &length, &from), VC_EC_AGAIN);
    ASSERT_EQ(got.size(), (size_t)count - 1);
    size_t next = 0;
    for (int i = 0; i < count; i++) {
        if (i == 5) {
            continue;  // larger than the buffer
        }
        const Got& g = got[next++];
        SCOPED_TRACE(i);
        EXPECT_EQ(g.index, i);
        EXPECT_EQ(g.length, sent[i].size);
        EXPECT_EQ(g.port, ntohs(peers[sent[i].peer].sin_port));
        EXPECT_TRUE(g.whole);
    }

    // A buffer larger than any batch slot.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    sendTo(fds[0], port, std::vector<uint8_t>(3000, 0x33));
    ASSERT_EQ(wait.wait(2), VC_EC_OK);
    std::vector<uint8_t> large(4000);
    EXPECT_EQ(receive(sock, large, &length, &from), VC_EC_OK);
    EXPECT_EQ(length, 3000u);

    close(fds[0]);
    close(fds[1]);
    locked([&] { vp_udp_destroy(&pl.udp, sock); });
    deinit(bind);
    deinit(wait);
}

// Sockets read in turn, one of them with datagrams read ahead: each read
// gets only its own socket's datagrams, in order, and destroying a socket
// with datagrams read ahead leaves the others reading.
TEST_F(LibeventPlatform, UdpSocketsReadInTurnGetOnlyTheirOwnDatagrams)
{
    Waiter bind, waitA, waitB;
    init(bind);
    init(waitA);
    init(waitB);
    uint16_t portA = 0, portB = 0, portC = 0;
    vp_udp_socket* a = boundWithPort(bind, &portA);
    vp_udp_socket* b = boundWithPort(bind, &portB);
    vp_udp_socket* c = boundWithPort(bind, &portC);
    sockaddr_in peer{};
    int fd = loopbackSocket(&peer);
    for (int i = 0; i < 40; i++) {
        sendTo(fd, portA, {0xA0, (uint8_t)i});
    }
    for (int i = 0; i < 5; i++) {
        sendTo(fd, portB, {0xB0, (uint8_t)i});
        sendTo(fd, portC, {0xC0, (uint8_t)i});
    }
    locked([&] { vp_udp_async_recv_wait(&pl.udp, a, &waitA.completion); });
    locked([&] { vp_udp_async_recv_wait(&pl.udp, b, &waitB.completion); });
    ASSERT_EQ(waitA.wait(1), VC_EC_OK);
    ASSERT_EQ(waitB.wait(1), VC_EC_OK);

    // Reads until the socket says "again" (bounded); the datagrams' two bytes.
    auto drain = [&](vp_udp_socket* sock, int most) {
        std::vector<std::pair<int, int>> got;
        std::vector<uint8_t> buffer(1500);
        size_t length = 0;
        vp_udp_endpoint from{};
        for (int i = 0; i < most; i++) {
            if (receive(sock, buffer, &length, &from) != VC_EC_OK) {
                break;
            }
            got.emplace_back(buffer[0], length == 2 ? buffer[1] : -1);
        }
        return got;
    };
    auto expected = [](int tag, int from, int to) {
        std::vector<std::pair<int, int>> e;
        for (int i = from; i < to; i++) {
            e.emplace_back(tag, i);
        }
        return e;
    };
    EXPECT_EQ(drain(a, 3), expected(0xA0, 0, 3));
    EXPECT_EQ(drain(b, 20), expected(0xB0, 0, 5));
    EXPECT_EQ(drain(a, 3), expected(0xA0, 3, 6));
    // Gone with datagrams read ahead; the next socket still reads its own.
    locked([&] { vp_udp_destroy(&pl.udp, a); });
    EXPECT_EQ(drain(c, 20), expected(0xC0, 0, 5));

    close(fd);
    locked([&] { vp_udp_destroy(&pl.udp, b); });
    locked([&] { vp_udp_destroy(&pl.udp, c); });
    deinit(bind);
    deinit(waitA);
    deinit(waitB);
}

TEST_F(LibeventPlatform, UdpBindConflictSecondWaitAndDestroyWithPendingWait)
{
    Waiter bind1, bind2, wait1, wait2;
    init(bind1);
    init(bind2);
    init(wait1);
    init(wait2);
    vc_error ec;
    vp_udp_socket* first = boundSocket(0, bind1, &ec);
    ASSERT_EQ(ec, VC_EC_OK);
    uint16_t port = 0;
    locked([&] { port = vp_udp_get_local_port(&pl.udp, first); });
    vp_udp_socket* second = boundSocket(port, bind2, &ec);
    EXPECT_EQ(ec, VC_EC_ADDRESS_IN_USE);

    locked([&] {
        vp_udp_async_recv_wait(&pl.udp, first, &wait1.completion);
        vp_udp_async_recv_wait(&pl.udp, first, &wait2.completion);
    });
    EXPECT_EQ(wait2.wait(), VC_EC_OPERATION_IN_PROGRESS);
    EXPECT_EQ(wait1.count(), 0u);

    // The destroy returns first; the aborted wait completes afterwards on the
    // event-queue thread.
    locked([&] {
        vp_udp_destroy(&pl.udp, first);
        EXPECT_EQ(wait1.count(), 0u);
    });
    EXPECT_EQ(wait1.wait(), VC_EC_ABORTED);
    EXPECT_NE(wait1.thread, std::this_thread::get_id());

    locked([&] {
        vp_udp_abort(&pl.udp, second);
        EXPECT_EQ(vp_udp_get_local_port(&pl.udp, second), 0);
        vp_udp_async_recv_wait(&pl.udp, second, &wait2.completion);
    });
    EXPECT_EQ(wait2.wait(2), VC_EC_ABORTED);
    locked([&] { vp_udp_destroy(&pl.udp, second); });
    for (Waiter* w : {&bind1, &bind2, &wait1, &wait2}) {
        deinit(*w);
    }
}

// The event-queue worker waits for sockets and for events alike: a socket's
// completion runs on the thread that runs posted events, a post from another
// thread ends the worker's wait for sockets, a timed event fires while no
// socket stirs, and a queue that never empties still lets datagrams in.
TEST_F(LibeventPlatform, OneThreadRunsSocketsAndEventsAndEveryWakeReachesIt)
{
    struct Probe {
        vp_event_queue* eq = nullptr;
        vp_event* event = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        int runs = 0;
        int repostsLeft = 0;
        std::thread::id thread;
        static void run(void* userData)
        {
            Probe* p = static_cast<Probe*>(userData);
            std::lock_guard<std::mutex> guard(p->mutex);
            p->runs++;
            p->thread = std::this_thread::get_id();
            if (p->repostsLeft > 0) {
                p->repostsLeft--;
                vp_event_queue_post(p->eq, p->event);
            }
            p->cv.notify_all();
        }
        bool waitRuns(int n)
        {
            std::unique_lock<std::mutex> guard(mutex);
            return cv.wait_for(guard, std::chrono::seconds(5), [&] { return runs >= n; });
        }
    };
    Probe probe;
    probe.eq = &pl.eq;
    locked([&] { ASSERT_EQ(vp_event_queue_create_event(&pl.eq, &Probe::run, &probe, &probe.event), VC_EC_OK); });

    Waiter bind, wait;
    init(bind);
    init(wait);
    uint16_t port = 0;
    vp_udp_socket* sock = boundWithPort(bind, &port);
    sockaddr_in peer{};
    int fd = loopbackSocket(&peer);

    // A datagram's completion and a posted event run on one thread.
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    sendTo(fd, port, {1});
    ASSERT_EQ(wait.wait(), VC_EC_OK);
    std::vector<uint8_t> buffer(1500);
    size_t length = 0;
    vp_udp_endpoint from{};
    EXPECT_EQ(receive(sock, buffer, &length, &from), VC_EC_OK);

    // The worker sleeps on its sockets now; posts from this thread, with and
    // without the device lock, and a timed event reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vp_event_queue_post(&pl.eq, probe.event);
    ASSERT_TRUE(probe.waitRuns(1));
    EXPECT_EQ(probe.thread, wait.thread);
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    locked([&] { vp_event_queue_post(&pl.eq, probe.event); });
    ASSERT_TRUE(probe.waitRuns(2));
    auto start = std::chrono::steady_clock::now();
    vp_event_queue_post_timed(&pl.eq, probe.event, 30);
    ASSERT_TRUE(probe.waitRuns(3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

    // An event that posts itself again and again does not keep the socket out.
    const int storm = 2000000;
    {
        std::lock_guard<std::mutex> guard(probe.mutex);
        probe.repostsLeft = storm;
    }
    locked([&] { vp_udp_async_recv_wait(&pl.udp, sock, &wait.completion); });
    vp_event_queue_post(&pl.eq, probe.event);
    sendTo(fd, port, {2});
    ASSERT_EQ(wait.wait(2), VC_EC_OK);
    {
        std::lock_guard<std::mutex> guard(probe.mutex);
        EXPECT_GT(probe.repostsLeft, 0) << "the datagram waited for the whole storm";
        probe.repostsLeft = 0;
    }

    close(fd);
    locked([&] {
        vp_udp_destroy(&pl.udp, sock);
        vp_event_queue_destroy_event(&pl.eq, probe.event);
    });
    deinit(bind);
    deinit(wait);
}

TEST_F(LibeventPlatform, ClockIsMonotonicMilliseconds)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t expected = (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
    uint32_t now = vp_timestamp_now_ms(&pl.timestamp);
    EXPECT_LE((uint32_t)(now - expected), 50u);
}

TEST_F(LibeventPlatform, DnsAnswersLiteralsWithoutALookup)
{
    Waiter w;
    init(w);
    vp_ip_address ips[4];
    size_t count = 99;
    struct Case {
        const char* host;
        bool v6;
        size_t capacity;
        vc_error ec;
        size_t count;
    };
    const Case cases[] = {
        {"127.0.0.1", false, 4, VC_EC_OK, 1},
        {"::1", true, 4, VC_EC_OK, 1},
        {"127.0.0.1", true, 4, VC_EC_NO_DATA, 0},
        {"::1", false, 4, VC_EC_NO_DATA, 0},
        {"127.0.0.1", false, 0, VC_EC_NO_DATA, 0},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        locked([&] {
            if (c.v6) {
                vp_dns_async_resolve_v6(&pl.dns, c.host, ips, c.capacity, &count, &w.completion);
            } else {
                vp_dns_async_resolve_v4(&pl.dns, c.host, ips, c.capacity, &count, &w.completion);
            }
        });
        EXPECT_EQ(w.wait(++n), c.ec) << c.host;
        EXPECT_EQ(count, c.count) << c.host;
    }
    EXPECT_EQ(ips[0].type, (uint32_t)VP_IPV6);
    EXPECT_EQ(ips[0].ip[15], 1);
    deinit(w);
}

TEST_F(LibeventPlatform, TcpConnectReadWriteEofAndAbortedWrite)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window so that a large write cannot drain into the kernel.
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
    listen(listener, 1);
    socklen_t length = sizeof(a);
    getsockname(listener, (sockaddr*)&a, &length);

    Waiter connect, write, read;
    init(connect);
    init(write);
    init(read);
    vp_tcp_socket* sock = nullptr;
    ASSERT_EQ(vp_tcp_create(&pl.tcp, &sock), VC_EC_OK);
    vp_ip_address loopback{};
    loopback.type = VP_IPV4;
    loopback.ip[0] = 127;
    loopback.ip[3] = 1;
    locked([&] { vp_tcp_async_connect(&pl.tcp, sock, &loopback, ntohs(a.sin_port), &connect.completion); });
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(connect.wait(), VC_EC_OK);

    const char hello[] = "hello";
    locked([&] { vp_tcp_async_write(&pl.tcp, sock, hello, 5, &write.completion); });
    ASSERT_EQ(write.wait(), VC_EC_OK);
    char got[16] = {};
    EXPECT_EQ(recv(peer, got, sizeof(got), 0), 5);

    char buffer[16] = {};
    size_t readLength = 0;
    locked([&] { vp_tcp_async_read(&pl.tcp, sock, buffer, sizeof(buffer), &readLength, &read.completion); });
    send(peer, "abc", 3, 0);
    ASSERT_EQ(read.wait(), VC_EC_OK);
    EXPECT_EQ(readLength, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    locked([&] { vp_tcp_async_read(&pl.tcp, sock, buffer, sizeof(buffer), &readLength, &read.completion); });
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(read.wait(2), VC_EC_EOF);

    // A write the peer never reads stays pending until the socket goes.
    std::vector<char> big(32 * 1024 * 1024, 'x');
    locked([&] { vp_tcp_async_write(&pl.tcp, sock, big.data(), big.size(), &write.completion); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write.count(), 1u);
    locked([&] { vp_tcp_destroy(&pl.tcp, sock); });
    EXPECT_EQ(write.wait(2), VC_EC_ABORTED);

    close(peer);
    close(listener);
    deinit(connect);
    deinit(write);
    deinit(read);
}

TEST_F(LibeventPlatform, LocalAddressesAreAtMostOneOfEachFamily)
{
    vp_ip_address addresses[4];
    size_t n = vp_local_ip_get_local_ips(&pl.localIp, addresses, 4);
    EXPECT_LE(n, 2u);
    EXPECT_EQ(vp_local_ip_get_local_ips(&pl.localIp, addresses, 0), 0u);
}

vp_ip_address ipOf(const char* text)
{
    vp_ip_address ip{};
    if (strchr(text, ':') != nullptr) {
        ip.type = VP_IPV6;
        inet_pton(AF_INET6, text, ip.ip);
    } else {
        ip.type = VP_IPV4;
        inet_pton(AF_INET, text, ip.ip);
    }
    return ip;
}

TEST(SourceOnLink, IsALinkLocalAddressOrOneInASubnetOfTheArrivalInterface)
{
    // Interface 2 holds 192.0.2.1/24 and 2001:db8:1::1/64, interface 3
    // 198.51.100.1/25; interface 4 an address without a mask.
    const vm_libevent_link_address addresses[] = {
        {2, ipOf("192.0.2.1"), ipOf("255.255.255.0")},
        {2, ipOf("2001:db8:1::1"), ipOf("ffff:ffff:ffff:ffff::")},
        {3, ipOf("198.51.100.1"), ipOf("255.255.255.128")},
        {4, ipOf("203.0.113.1"), ipOf("0.0.0.0")},
    };
    struct Row {
        const char* source;
        unsigned arrival;
        bool onLink;
    };
    const Row rows[] = {
        {"192.0.2.77", 2, true},
        {"192.0.2.77", 3, false},  // a subnet of another interface
        {"192.0.2.77", 0, true},   // arrival unknown: any interface's subnets
        {"192.0.3.1", 2, false},
        {"198.51.100.126", 3, true},
        {"198.51.100.130", 3, false},  // outside the /25
        {"203.0.113.9", 4, false},     // no mask puts nothing on the link
        {"169.254.10.20", 3, true},    // IPv4 link-local
        {"::ffff:192.0.2.5", 2, true},
        {"2001:db8:1::99", 2, true},
        {"2001:db8:2::1", 2, false},
        {"fe80::1234", 7, true},  // IPv6 link-local
        {"febf::1", 7, true},
        {"fec0::1", 7, false},
    };
    for (const Row& row : rows) {
        vp_ip_address source = ipOf(row.source);
        EXPECT_EQ(vm_libevent_source_on_link(&source, row.arrival, addresses, std::size(addresses)), row.onLink)
            << row.source << " on interface " << row.arrival;
    }
}

TEST(SourceOnLink, ReadsTheSystemsAddressesAtMostOncePerRefresh)
{
    vm_libevent_link_cache cache{};
    vp_ip_address loopback = ipOf("127.0.0.1");
    vp_ip_address far = ipOf("203.0.113.50");
    EXPECT_TRUE(vm_libevent_source_on_link_now(&cache, &loopback, 0, 5000)) << "the loopback subnet is local";
    EXPECT_FALSE(vm_libevent_source_on_link_now(&cache, &far, 0, 5000));
    size_t read = cache.count;
    cache.count = 0;  // a later read would find the addresses again
    EXPECT_FALSE(vm_libevent_source_on_link_now(&cache, &loopback, 0, 5000 + VM_LIBEVENT_LINK_REFRESH_MS - 1));
    EXPECT_TRUE(vm_libevent_source_on_link_now(&cache, &loopback, 0, 5000 + VM_LIBEVENT_LINK_REFRESH_MS));
    EXPECT_EQ(cache.count, read);
}

}  // namespace
