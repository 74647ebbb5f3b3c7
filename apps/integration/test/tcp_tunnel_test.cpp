// TCP tunnels through the client's C interface against the real device
// runtime on loopback: opening, the device's answers, re-opening, closing and
// stopping, and how the ends of local connections and streams cross over.

#include "process_sockets.hpp"
#include "tcp_tunnel_support.hpp"

#include <api/test/api_test_support.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using velto::testing::LogSink;

// Polls every 5 ms until the condition holds. The condition is tested before the clock, so it runs
// at least once, and once more after the sleep that passes the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Encodes the value as a response body. The string is used as a byte container and may hold zeros:
// {"StreamPort": 1} becomes 13 bytes, one for the map, eleven for the key with its length, one for
// the value.
std::string cbor(const nlohmann::json& value)
{
    auto bytes = nlohmann::json::to_cbor(value);
    return std::string(bytes.begin(), bytes.end());
}

// The ports of this process's own TCP listeners on 127.0.0.1: its sockets
// (/proc/self/fd) looked up in the kernel's table (/proc/self/net/tcp). For a
// listener whose port the system picked and nothing tells.
std::set<uint16_t> ownLoopbackListeners()
{
    std::set<std::string> inodes;
    for (const auto& [fd, inode] : socketInodes("/proc/self")) {
        inodes.insert(inode);
    }
    std::set<uint16_t> ports;
    for (const auto& row : socketTable("/proc/self/net/tcp")) {
        if (row.state == "0A" && row.local.rfind("0100007F:", 0) == 0 && inodes.count(row.inode) != 0) {
            ports.insert(row.port);
        }
    }
    return ports;
}

// A listener on 127.0.0.1 that takes a port for as long as it lives.
struct BusyPort {
    BusyPort() : fd(listenLoopback(0, &port, 1)) {}
    ~BusyPort() { close(fd); }
    // Must stay declared before fd: members are initialized in this order, and listenLoopback
    // writes the port while fd is initialized. The other way round, the 0 here would overwrite it.
    uint16_t port = 0;
    int fd;
};

// Members are destroyed in reverse order: the service goes first and joins its threads while the
// echo server and the device still exist, and the setup with the device goes last.
class TcpTunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(setup.connected);
        // Installed after the connection is up, so the sink holds nothing from connecting.
        velto_client_set_log_callback(setup.client, &LogSink::callback, &sink);
        service = std::make_unique<DeviceTcpService>(setup.device.device, "echo", echoServer.port());
    }
    // The client lives in setup, which outlives the sink, so the callback must be taken away
    // before the sink is destroyed.
    void TearDown() override { velto_client_set_log_callback(setup.client, nullptr, nullptr); }

    TunnelSetup setup;
    LogSink sink;
    // The device's service "echo", joined to a local echo server.
    TcpServer echoServer{&TcpServer::echo};
    std::unique_ptr<DeviceTcpService> service;
};

TEST_F(TcpTunnelTest, AnOpenTunnelCarriesEachLocalConnectionBothWaysWithHalfCloses)
{
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(setup.port(tunnel), 0) << "no port before the open";
    ASSERT_EQ(setup.open(tunnel, "echo", 0), VELTO_CLIENT_EC_OK);
    uint16_t port = setup.port(tunnel);
    ASSERT_NE(port, 0);
    EXPECT_EQ(connectTo(port, "127.0.0.2"), -1) << "the listener is on 127.0.0.1 only";

    // One megabyte out, the local side ends its sending; the echo still comes
    // back in full and then the end of the device's side.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string data = pattern(1 << 20, 1);
    std::string received;
    // Reads while the main thread sends. The echo comes back during the transfer; if nobody read
    // it, the buffers along the way could fill and block the echo server's send and then the one
    // here.
    std::thread reader([&] { EXPECT_EQ(readToEnd(fd, &received), End::ORDERLY); });
    ASSERT_TRUE(sendAll(fd, data.data(), data.size()));
    shutdown(fd, SHUT_WR);
    reader.join();
    close(fd);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(eventually([&] { return service->active() == 0; }));
    EXPECT_EQ(echoServer.accepted(), 1);

    // The device's side ends first: the local side reads the end and can
    // still send, and the device still gets what it sends.
    TcpServer greeter([](int client) {
        sendAll(client, "hello", 5);
        shutdown(client, SHUT_WR);
        std::string rest;
        readToEnd(client, &rest);
        EXPECT_EQ(rest, "late reply");
    });
    // Needs a stream port of its own, because the fixture's service already uses the default one
    // on the same device.
    DeviceTcpService greeting(setup.device.device, "greeter", greeter.port(), 0x7E570002);
    VeltoClientTcpTunnel* second = setup.tunnel();
    ASSERT_EQ(setup.open(second, "greeter"), VELTO_CLIENT_EC_OK);
    fd = connectTo(setup.port(second));
    std::string hello;
    EXPECT_EQ(readToEnd(fd, &hello), End::ORDERLY);
    EXPECT_EQ(hello, "hello");
    EXPECT_TRUE(sendAll(fd, "late reply", 10));
    shutdown(fd, SHUT_WR);
    // Waits for the orderly end to cross before the scope is left. The destructor of greeting
    // aborts streams that are still joined, which could cost the server the late reply.
    EXPECT_TRUE(eventually([&] { return greeting.active() == 0; }));
    close(fd);
}

TEST_F(TcpTunnelTest, TheDevicesAnswerDecidesTheOpen)
{
    using velto_test::CoapResponder;
    nlohmann::json deep8 = nlohmann::json::array();
    nlohmann::json deep9 = nlohmann::json::array();
    // An empty array is one level. Six wraps make seven, and the map around them in the body makes
    // 8; the seven wraps below make 9. The cases expect 8 levels to parse and 9 to be refused.
    for (int i = 0; i < 6; i++) {
        deep8 = nlohmann::json::array({deep8});
    }
    for (int i = 0; i < 7; i++) {
        deep9 = nlohmann::json::array({deep9});
    }
    struct Case {
        const char* id;
        uint16_t code;
        uint16_t contentFormat;  // 0: none
        std::string body;
        VeltoClientError expected;
        const char* log;  // the error line, or nullptr for none
    };
    // The port's limits are tested from both sides: 0 and 4294967295, the largest 32-bit value,
    // are accepted, while -1 and 4294967296 are refused. 5.0 is refused although it is a whole
    // number, because it is encoded as a float. The refusals differ in their log line: a body that
    // is not readable CBOR, a readable one without a usable port, a wrong content format, or a
    // status code.
    const std::vector<Case> cases = {
        {"max", 205, 60, cbor({{"StreamPort", 4294967295ull}, {"Other", "ignored"}}), VELTO_CLIENT_EC_OK, nullptr},
        {"zero", 205, 60, cbor({{"StreamPort", 0}}), VELTO_CLIENT_EC_OK, nullptr},
        {"deep8", 205, 60, cbor({{"StreamPort", 1}, {"x", deep8}}), VELTO_CLIENT_EC_OK, nullptr},
        {"deep9", 205, 60, cbor({{"StreamPort", 1}, {"x", deep9}}), VELTO_CLIENT_EC_BAD_RESPONSE,
         "Cannot parse response as cbor"},
        {"garbage", 205, 60, "\xff\x01", VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response as cbor"},
        {"big", 205, 60, cbor({{"StreamPort", 4294967296ull}}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"negative", 205, 60, cbor({{"StreamPort", -1}}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"float", 205, 60, cbor({{"StreamPort", 5.0}}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"text", 205, 60, cbor({{"StreamPort", "1"}}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"nokey", 205, 60, cbor({{"Port", 1}}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"array", 205, 60, cbor({1, 2}), VELTO_CLIENT_EC_BAD_RESPONSE, "Cannot parse response"},
        {"format50", 205, 50, cbor({{"StreamPort", 1}}), VELTO_CLIENT_EC_BAD_RESPONSE,
         "Invalid response when trying to get tcp tunnel contentType 50, code 205"},
        {"noformat", 205, 0, cbor({{"StreamPort", 1}}), VELTO_CLIENT_EC_BAD_RESPONSE,
         "Invalid response when trying to get tcp tunnel contentType -1, code 205"},
        {"status500", 500, 0, "", VELTO_CLIENT_EC_BAD_RESPONSE, "Tunnel creating failed with code 500"},
        {"status403", 403, 0, "", VELTO_CLIENT_EC_FORBIDDEN, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Answers the connect request for this id in place of a real service, and lives for one
        // round of the loop only.
        CoapResponder answer(setup.device.device, VELTO_DEVICE_COAP_GET, {"tcp-tunnels", "connect", c.id}, c.body,
                             c.code, c.contentFormat);
        ASSERT_EQ(answer.initResult, VELTO_DEVICE_OK);
        // Drops the lines of the previous case, which would otherwise be counted for this one.
        sink.clear();
        VeltoClientTcpTunnel* tunnel = setup.tunnel();
        EXPECT_EQ(setup.open(tunnel, c.id), c.expected);
        EXPECT_EQ(answer.served(), 1);
        auto errors = sink.matching("");
        // Keeps only the tunnel module's lines of severity 0, so that lines from elsewhere in the
        // client do not affect the count.
        std::erase_if(errors, [](const auto& r) { return r.severity != 0 || r.module != "tunnel"; });
        if (c.log == nullptr) {
            // The message part is evaluated only when the check fails, that is when there is a
            // first element, so front() is not reached on an empty list.
            EXPECT_TRUE(errors.empty()) << errors.front().message;
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].message, c.log);
        }
        // The local port can be read exactly when the open succeeded, even though a refused tunnel
        // has a listener too.
        EXPECT_EQ(setup.port(tunnel) != 0, c.expected == VELTO_CLIENT_EC_OK);
        // Refused or not, the tunnel got as far as its listener.
        EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);
    }
}

TEST_F(TcpTunnelTest, TheRuntimesOwnResourcesRefuseUnknownAndForbiddenServices)
{
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    EXPECT_EQ(setup.open(tunnel, "nosuchservice"), VELTO_CLIENT_EC_NOT_FOUND);
    EXPECT_TRUE(setup.authorization->actions().empty()) << "an unknown id is refused before any question";

    // The fixture starts with a responder that allows. The service "echo" exists, so the refusal
    // below can only come from the denied authorization and not from an unknown id.
    setup.authorization->release(AuthorizationResponder::DENY);
    VeltoClientTcpTunnel* denied = setup.tunnel();
    EXPECT_EQ(setup.open(denied, "echo"), VELTO_CLIENT_EC_FORBIDDEN);
    // Exactly one action in the whole test, which shows again that the unknown id asked nothing.
    EXPECT_EQ(setup.authorization->actions(), std::vector<std::string>{"TcpTunnel:Connect"});
}

TEST_F(TcpTunnelTest, ARefusedOpenKeepsItsPortUntilClosedButServesNobody)
{
    velto_test::CoapResponder refuse(setup.device.device, VELTO_DEVICE_COAP_GET, {"tcp-tunnels", "connect", "no"}, "",
                                     404);
    // The system picks the port, and a refused open does not tell it: the
    // open's listener is the one it added to this process's own.
    const std::set<uint16_t> before = ownLoopbackListeners();
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_EQ(setup.open(tunnel, "no", 0), VELTO_CLIENT_EC_NOT_FOUND);
    std::vector<uint16_t> added;
    const std::set<uint16_t> after = ownLoopbackListeners();
    // Both sets are sorted, as set_difference requires. With 5000 before and 5000 and 6000 after,
    // added holds 6000. The echo server's own listener is in both and drops out.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << "the refused open keeps its listener";
    const uint16_t port = added[0];
    // The backlog takes a connection, but nothing serves it.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // A timeout is the expected result here, so the limit is short: the test waits it out in full.
    EXPECT_EQ(readToEnd(fd, nullptr, 300), End::TIMEOUT);
    EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);
    // Closing the listener must end the waiting connection; whether it ends in order or by a reset
    // is left open.
    EXPECT_NE(readToEnd(fd, nullptr, 5000), End::TIMEOUT);
    close(fd);
    // Its own table, not a connect: another program may take the port once
    // it is free.
    EXPECT_EQ(ownLoopbackListeners().count(port), 0u) << "closing the tunnel closed its port";
}

TEST_F(TcpTunnelTest, AReopenMovesTheListenerAndAFailedOneLeavesTheTunnelClosed)
{
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_EQ(setup.open(tunnel, "echo"), VELTO_CLIENT_EC_OK);
    uint16_t first = setup.port(tunnel);
    int kept = connectTo(first);
    ASSERT_GE(kept, 0);
    // A connect succeeds as soon as the backlog takes it. Waiting for the join makes sure the
    // tunnel has accepted this connection before the listener moves.
    ASSERT_TRUE(eventually([&] { return service->active() == 1; }));

    // A second open on a free port: the old port closes, the connection
    // accepted on it goes on.
    ASSERT_EQ(setup.open(tunnel, "echo"), VELTO_CLIENT_EC_OK);
    uint16_t second = setup.port(tunnel);
    EXPECT_NE(second, first);
    EXPECT_EQ(connectTo(first), -1);
    int fresh = connectTo(second);
    ASSERT_GE(fresh, 0);
    for (int fd : {kept, fresh}) {
        std::string echoed;
        ASSERT_TRUE(sendAll(fd, "ping", 4));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(readToEnd(fd, &echoed), End::ORDERLY);
        EXPECT_EQ(echoed, "ping");
        close(fd);
    }

    // A re-open whose port is taken reports it and closes the whole tunnel:
    // no listener is left serving under a failed result.
    ASSERT_TRUE(eventually([&] { return service->active() == 0; }));
    int open = connectTo(second);
    ASSERT_TRUE(eventually([&] { return service->active() == 1; }));
    BusyPort busy;
    EXPECT_EQ(setup.open(tunnel, "echo", busy.port), VELTO_CLIENT_EC_PORT_IN_USE);
    EXPECT_EQ(connectTo(second), -1);
    EXPECT_EQ(readToEnd(open, nullptr, 5000), End::RESET) << "its connections are reset";
    close(open);
    // An arbitrary start value, which shows that the failed call leaves the output untouched.
    uint16_t p = 1234;
    EXPECT_EQ(velto_client_tcp_tunnel_get_local_port(tunnel, &p), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(p, 1234);
    EXPECT_EQ(setup.open(tunnel, "echo"), VELTO_CLIENT_EC_STOPPED);
    // Closing still succeeds after the failed re-open, because this tunnel once had a listener;
    // the one below never did and gets INVALID_STATE.
    EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);

    // A first open on a taken port: the tunnel never had a listener.
    VeltoClientTcpTunnel* never = setup.tunnel();
    EXPECT_EQ(setup.open(never, "echo", busy.port), VELTO_CLIENT_EC_PORT_IN_USE);
    // Cleared so that the count of 1 below covers this close alone.
    sink.clear();
    EXPECT_EQ(setup.closeTunnel(never), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(sink.matching("Calling close on a tunnel which was never opened").size(), 1u);
    EXPECT_EQ(setup.open(never, "echo"), VELTO_CLIENT_EC_STOPPED);
}

TEST_F(TcpTunnelTest, CloseOrFreeWhileTheDeviceDecidesStopsTheOpen)
{
    // The responder now leaves questions unanswered, which keeps an open pending for as long as
    // the test needs.
    setup.authorization->release(AuthorizationResponder::HOLD);

    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    VeltoClientFuture* opening = setup.future();
    velto_client_tcp_tunnel_open(tunnel, opening, "echo", 0);
    // The held question proves that the open has reached the device, so the close below meets it
    // in flight and not before it started.
    ASSERT_TRUE(eventually([&] { return setup.authorization->held() == 1; }));
    EXPECT_EQ(velto_client_future_error_code(opening), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    uint16_t p = 0;
    EXPECT_EQ(velto_client_tcp_tunnel_get_local_port(tunnel, &p), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_future_timed_wait(opening, 5000), VELTO_CLIENT_EC_STOPPED);

    // Freed while the open is in flight: the open still resolves, with STOPPED.
    VeltoClientTcpTunnel* freed = velto_client_tcp_tunnel_new(setup.connection);
    VeltoClientFuture* inFlight = setup.future();
    velto_client_tcp_tunnel_open(freed, inFlight, "echo", 0);
    // The count is 2 because the question of the first, stopped open is still held.
    ASSERT_TRUE(eventually([&] { return setup.authorization->held() == 2; }));
    velto_client_tcp_tunnel_free(freed);
    EXPECT_EQ(velto_client_future_timed_wait(inFlight, 5000), VELTO_CLIENT_EC_STOPPED);
    setup.authorization->release(AuthorizationResponder::ALLOW);
}

TEST_F(TcpTunnelTest, TenLocalClientsAtOnceEachGetTheirOwnStream)
{
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_EQ(setup.open(tunnel, "echo"), VELTO_CLIENT_EC_OK);
    std::vector<int> fds;
    for (int i = 0; i < 10; i++) {
        fds.push_back(connectTo(setup.port(tunnel)));
        ASSERT_GE(fds.back(), 0);
    }
    // All ten joins are up before any data flows, so the streams really exist at the same time and
    // are not served one after another.
    ASSERT_TRUE(eventually([&] { return service->active() == 10; }));
    std::vector<std::thread> readers;
    // Sized before the threads start: each reader keeps a reference to its own element, which must
    // not move.
    std::vector<std::string> received(10);
    for (int i = 0; i < 10; i++) {
        readers.emplace_back([&, i] { EXPECT_EQ(readToEnd(fds[i], &received[i]), End::ORDERLY); });
    }
    for (int i = 0; i < 10; i++) {
        // The seeds 10 to 19 give each client different data, so bytes delivered to the wrong
        // client show up in the comparison below.
        std::string data = pattern(100000, i + 10);
        EXPECT_TRUE(sendAll(fds[i], data.data(), data.size()));
        shutdown(fds[i], SHUT_WR);
    }
    for (int i = 0; i < 10; i++) {
        readers[i].join();
        EXPECT_TRUE(received[i] == pattern(100000, i + 10)) << "client " << i;
        close(fds[i]);
    }
    EXPECT_EQ(service->accepted(), 10);
    EXPECT_EQ(echoServer.accepted(), 10);
}

TEST_F(TcpTunnelTest, ResetsAndAbortsCrossAsResetsNeverAsAnOrderlyEnd)
{
    // What the server saw of each connection's end.
    std::mutex mutex;
    // Declared before the server together with the mutex, so both still exist while the server's
    // destructor joins the handlers that write here.
    std::vector<End> serverSaw;
    TcpServer server([&](int fd) {
        // This byte lets a client know that the whole path is up: it arrives only after the stream
        // has been joined to this connection.
        sendAll(fd, "x", 1);
        End end = readToEnd(fd);
        std::lock_guard<std::mutex> lock(mutex);
        serverSaw.push_back(end);
    });
    DeviceTcpService reporting(setup.device.device, "svc", server.port(), 0x7E570003);
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_EQ(setup.open(tunnel, "svc"), VELTO_CLIENT_EC_OK);
    uint16_t port = setup.port(tunnel);
    auto connected = [&] {
        int fd = connectTo(port);
        char c = 0;
        EXPECT_EQ(recv(fd, &c, 1, 0), 1) << "the join is up";
        return fd;
    };
    // Asks for exactly one end, and that a reset. An orderly end recorded in its place never
    // satisfies this, so the wait runs out and the test fails. The list is therefore cleared
    // between the steps.
    auto sawReset = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return serverSaw.size() == 1 && serverSaw[0] == End::RESET;
    };

    // The local program resets: the server sees a reset.
    resetClose(connected());
    EXPECT_TRUE(eventually(sawReset));
    {
        std::lock_guard<std::mutex> lock(mutex);
        serverSaw.clear();
    }

    // The device aborts the stream: the local program sees a reset.
    int fd = connected();
    // Each join aborts its stream and marks its TCP connection for a reset, so one call has to
    // show up as a reset at both ends.
    reporting.abortAll();
    EXPECT_EQ(readToEnd(fd), End::RESET);
    close(fd);
    EXPECT_TRUE(eventually(sawReset));
    {
        std::lock_guard<std::mutex> lock(mutex);
        serverSaw.clear();
    }

    // Stopping the tunnel resets its connections too.
    fd = connected();
    velto_client_tcp_tunnel_stop(tunnel);
    EXPECT_EQ(readToEnd(fd), End::RESET);
    close(fd);
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_TRUE(eventually(sawReset));
    EXPECT_EQ(setup.open(tunnel, "svc"), VELTO_CLIENT_EC_STOPPED);
    // A stopped tunnel cannot be opened again, but closing it still succeeds.
    EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);
}

TEST_F(TcpTunnelTest, AStreamPortNobodyListensOnClosesEachLocalConnectionAtOnce)
{
    velto_test::CoapResponder answer(setup.device.device, VELTO_DEVICE_COAP_GET, {"tcp-tunnels", "connect", "void"},
                                     cbor({{"StreamPort", 4242}}), 205, 60);
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    // The open succeeds because the device did answer with a port. That no one listens on it shows
    // only when a local connection needs a stream.
    ASSERT_EQ(setup.open(tunnel, "void"), VELTO_CLIENT_EC_OK);
    // Repeated to show that a stream that fails does not stop the tunnel from taking the next
    // local connection.
    for (int i = 0; i < 3; i++) {
        int fd = connectTo(setup.port(tunnel));
        std::string received;
        // Either kind of end will do, as long as the connection is not left hanging.
        EXPECT_NE(readToEnd(fd, &received, 5000), End::TIMEOUT);
        EXPECT_TRUE(received.empty());
        close(fd);
    }
}

TEST_F(TcpTunnelTest, AClosingConnectionStopsItsTunnelsAndRefusesNewOnes)
{
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    ASSERT_EQ(setup.open(tunnel, "echo"), VELTO_CLIENT_EC_OK);
    uint16_t port = setup.port(tunnel);
    int fd = connectTo(port);
    ASSERT_TRUE(eventually([&] { return service->active() == 1; }));

    VeltoClientFuture* closing = setup.future();
    velto_client_connection_close(setup.connection, closing);
    ASSERT_EQ(velto_client_future_timed_wait(closing, 10000), VELTO_CLIENT_EC_OK);
    // Polled, since the tunnel may stop a little after the close has resolved. port() turns the
    // error of a tunnel without a listener into 0.
    EXPECT_TRUE(eventually([&] { return setup.port(tunnel) == 0; }));
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(readToEnd(fd), End::RESET);
    close(fd);
    EXPECT_EQ(setup.closeTunnel(tunnel), VELTO_CLIENT_EC_OK);

    // A tunnel object can still be created on the closed connection; it is the open that is
    // refused.
    VeltoClientTcpTunnel* late = setup.tunnel();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(setup.open(late, "echo"), VELTO_CLIENT_EC_STOPPED);
}

} // namespace
} // namespace velto::integration
