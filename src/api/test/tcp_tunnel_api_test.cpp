// The TCP tunnel functions of the C interface on connections that are not
// connected, stopped or freed: argument checks, states, the call log.

#include "connection_support.hpp"

#include <velto_client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velto {
namespace {

using testing::ConnectionFixture;

// Calls the TCP tunnel functions where no device is connected and checks the error code of each
// call. The open and close helpers turn the future-based functions into plain calls: each takes a
// new future, starts the operation and waits for its code. The tests go from an unconnected
// connection through stopped and freed ones to a stopped context, and show which error wins in
// each state. Handles from newTunnel() are recorded in tcpTunnels, while a tunnel that a test
// frees itself is made directly.
class TcpTunnelApiTest : public ConnectionFixture {
protected:
    VeltoClientTcpTunnel* newTunnel(VeltoClientConnection* c)
    {
        tcpTunnels.push_back(velto_client_tcp_tunnel_new(c));
        return tcpTunnels.back();
    }
    VeltoClientError open(VeltoClientTcpTunnel* t, const char* service, uint16_t port = 0)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_tcp_tunnel_open(t, f, service, port);
        return velto_client_future_timed_wait(f, 5000);
    }
    VeltoClientError close(VeltoClientTcpTunnel* t)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_tcp_tunnel_close(t, f);
        return velto_client_future_timed_wait(f, 5000);
    }
};

TEST_F(TcpTunnelApiTest, ATunnelOnAnUnconnectedConnectionRefusesWhatNeedsADevice)
{
    velto_client_set_log_level(client, "trace");
    VeltoClientConnection* c = newConnection();
    VeltoClientTcpTunnel* t = newTunnel(c);
    ASSERT_NE(t, nullptr);

    // An arbitrary value that shows the getter leaves the output alone when it refuses.
    uint16_t port = 777;
    EXPECT_EQ(velto_client_tcp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(port, 777);
    EXPECT_EQ(close(t), VELTO_CLIENT_EC_INVALID_STATE);

    // Emptied so that the search below can find only lines written by the refused open.
    sink.clear();
    EXPECT_EQ(open(t, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_TRUE(sink.matching("velto_client_tcp_tunnel_open").empty()) << "a NULL service is refused unlogged";

    EXPECT_EQ(open(t, "ssh", 0), VELTO_CLIENT_EC_NOT_CONNECTED);
    // The ended line follows the future's resolution.
    std::vector<testing::LoggedRecord> called;
    // Polls for at most 200 rounds of 5 ms, about one second, and leaves as soon as both lines are
    // there. The first line holds the arguments and the second the outcome.
    for (int i = 0; i < 200 && called.size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        called = sink.matching("velto_client_tcp_tunnel_open #");
    }
    ASSERT_EQ(called.size(), 2u);
    EXPECT_NE(called[0].message.find("service: ssh"), std::string::npos) << called[0].message;
    EXPECT_NE(called[0].message.find("localPort: 0"), std::string::npos) << called[0].message;
    EXPECT_NE(called[1].message.find("VELTO_CLIENT_EC_NOT_CONNECTED"), std::string::npos) << called[1].message;

    // A refused open leaves the tunnel as it was; stop and free both run.
    EXPECT_EQ(velto_client_tcp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_INVALID_STATE);
    velto_client_tcp_tunnel_stop(t);
    // Stopping twice is allowed. The connection is still unconnected, so the STOPPED below shows
    // that the tunnel's own state is checked before the connection's.
    velto_client_tcp_tunnel_stop(t);
    EXPECT_EQ(open(t, "ssh"), VELTO_CLIENT_EC_STOPPED);
}

TEST_F(TcpTunnelApiTest, TunnelsOfStoppedOrFreedConnectionsAreStopped)
{
    VeltoClientConnection* stopped = newConnection();
    velto_client_connection_stop(stopped);
    VeltoClientTcpTunnel* late = newTunnel(stopped);
    ASSERT_NE(late, nullptr) << "a handle, whose tunnel is stopped at once";
    EXPECT_EQ(open(late, "ssh"), VELTO_CLIENT_EC_STOPPED);

    // The tunnel keeps its connection's objects alive past the connection's free.
    VeltoClientConnection* freed = velto_client_connection_new(client);
    // Made without the fixture's helpers, because this test frees both the connection and the
    // tunnel itself, in that order.
    VeltoClientTcpTunnel* orphan = velto_client_tcp_tunnel_new(freed);
    velto_client_connection_free(freed);
    EXPECT_EQ(open(orphan, "ssh"), VELTO_CLIENT_EC_STOPPED);
    velto_client_tcp_tunnel_free(orphan);
}

TEST_F(TcpTunnelApiTest, AfterTheContextStopsOnlyGettersAreRefused)
{
    VeltoClientConnection* c = newConnection();
    VeltoClientTcpTunnel* before = newTunnel(c);
    velto_client_stop(client);
    uint16_t port = 0;
    // The same getter gives INVALID_STATE on an unopened tunnel while the context runs, so the
    // stopped context is checked first.
    EXPECT_EQ(velto_client_tcp_tunnel_get_local_port(before, &port), VELTO_CLIENT_EC_STOPPED);
    VeltoClientTcpTunnel* after = newTunnel(c);
    ASSERT_NE(after, nullptr);
    // Tunnels can still be created and opened after the stop. The refusal arrives through the
    // future, which therefore still has to resolve in a stopped context.
    EXPECT_EQ(open(after, "ssh"), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(open(before, "ssh"), VELTO_CLIENT_EC_STOPPED);
    velto_client_tcp_tunnel_stop(before);
}

} // namespace
} // namespace velto
