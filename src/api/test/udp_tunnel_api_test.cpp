// UDP tunnel handles through the C interface: argument and state errors,
// the open against a device that knows one service, stop and free.

#include "connection_support.hpp"
#include "fake_device.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velto {
namespace {

using testing::ConnectionFixture;
using testing::FakeDevice;

// Takes UDP tunnel handles through open, close, stop and free, mostly against a FakeDevice, and
// checks the error code at each step. SetUp gives the device its service entries before a test
// connects to it, and the outcome of an open follows from the entry its service name selects.
// startOpen() returns while the open is still running, and open() adds the wait. The helpers pass
// their futures through counted(), so that several tests can end by checking them all with
// counter.allOnce.
class UdpTunnelApiTest : public ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        device.configure([](FakeDevice::Settings& s) {
            // The description is sent as CBOR and names the service and its type. Only "echo" has
            // one, and it is the service that the tests open successfully.
            auto description = nlohmann::json::to_cbor(nlohmann::json{{"Id", "echo"}, {"Type", "udp"}});
            s.resources["experimental/udp-tunnels/services/echo"] = {205, 60, description, false};
            // An open of this service ends in FORBIDDEN, while a name without any entry ends in
            // NOT_FOUND.
            s.resources["experimental/udp-tunnels/services/private"] = {403, std::nullopt, {}, false};
            // The last field is set for this entry alone. Its open is still unresolved when the
            // tests close, stop or free the tunnel.
            s.resources["experimental/udp-tunnels/services/slow"] = {205, 60, {}, true};
        });
    }
    VeltoClientUdpTunnel* newTunnel(VeltoClientConnection* c)
    {
        VeltoClientUdpTunnel* t = velto_client_udp_tunnel_new(c);
        EXPECT_NE(t, nullptr);
        udpTunnels.push_back(t);
        return t;
    }
    // Doesn't wait, so a test can act on the tunnel in the middle of the open. The returned future
    // is the one to wait on.
    VeltoClientFuture* startOpen(VeltoClientUdpTunnel* t, const char* service, uint16_t port = 0)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_udp_tunnel_open(t, f, service, port);
        return counted(f);
    }
    VeltoClientError open(VeltoClientUdpTunnel* t, const char* service, uint16_t port = 0)
    {
        return velto_client_future_timed_wait(startOpen(t, service, port), 5000);
    }
    VeltoClientError close(VeltoClientUdpTunnel* t)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_udp_tunnel_close(t, f);
        counted(f);
        return velto_client_future_timed_wait(f, 5000);
    }

    FakeDevice device;
};

TEST_F(UdpTunnelApiTest, ArgumentAndStateErrorsBeforeAnyDevice)
{
    velto_client_set_log_level(client, "trace");
    VeltoClientConnection* c = newConnection();
    VeltoClientUdpTunnel* t = newTunnel(c);
    // The accepted range is 1 to 1423. The calls try the first value outside it at each end, then
    // the two ends themselves.
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 0), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 1424), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 1), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 1423), VELTO_CLIENT_EC_OK);
    uint16_t port = 7;
    EXPECT_EQ(velto_client_udp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(port, 7);
    EXPECT_EQ(close(t), VELTO_CLIENT_EC_INVALID_STATE);

    // Bad ids are refused before the connection is looked at.
    EXPECT_EQ(open(t, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    // One character over the limit: a name of 255 passes this check and gets as far as the device
    // in a later test. Each name gets its own tunnel, so no earlier refusal can affect the answer.
    EXPECT_EQ(open(newTunnel(c), std::string(256, 'a').c_str()), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(open(newTunnel(c), "a/b"), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(open(newTunnel(c), "echo"), VELTO_CLIENT_EC_NOT_CONNECTED);
    // Even a refused open fixes the threshold.
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 100), VELTO_CLIENT_EC_INVALID_STATE);

    auto called = sink.matching("velto_client_udp_tunnel_open #");
    ASSERT_FALSE(called.empty());
    // The first logged open is the one with the null service, shown as an empty name. The TCP open
    // differs here, as it refuses a null service without logging it.
    EXPECT_NE(called[0].message.find("service: , localPort: 0"), std::string::npos) << called[0].message;
    EXPECT_FALSE(sink.matching("velto_client_udp_tunnel_set_fragment_threshold #").empty());
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

TEST_F(UdpTunnelApiTest, OpenCloseAndThePortTheSystemChose)
{
    VeltoClientConnection* c = connectedConnection(device);
    VeltoClientUdpTunnel* t = newTunnel(c);
    // The default port 0 leaves the choice to the system, so the getter is the only way to learn
    // the real one.
    ASSERT_EQ(open(t, "echo"), VELTO_CLIENT_EC_OK);
    uint16_t port = 0;
    ASSERT_EQ(velto_client_udp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_OK);
    EXPECT_NE(port, 0);
    EXPECT_EQ(open(t, "echo"), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 100), VELTO_CLIENT_EC_INVALID_STATE);

    // The local socket is there, on loopback.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    // Binding the same loopback port must fail, since the tunnel holds it. Success would mean that
    // the reported port has no socket behind it.
    probe.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use);

    EXPECT_EQ(close(t), VELTO_CLIENT_EC_OK);
    // The first close ends the tunnel, so a second finds it stopped, and the port can no longer be
    // read. A stop after the close is still allowed.
    EXPECT_EQ(close(t), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(velto_client_udp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_INVALID_STATE);
    velto_client_udp_tunnel_stop(t);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

TEST_F(UdpTunnelApiTest, ServicesTheDeviceRefusesOrDoesNotKnow)
{
    VeltoClientConnection* c = connectedConnection(device);
    EXPECT_EQ(open(newTunnel(c), "private"), VELTO_CLIENT_EC_FORBIDDEN);
    EXPECT_EQ(open(newTunnel(c), "unknown"), VELTO_CLIENT_EC_NOT_FOUND);
    // The longest accepted name. NOT_FOUND instead of INVALID_ARGUMENT shows that it passed the
    // length check.
    EXPECT_EQ(open(newTunnel(c), std::string(255, 'a').c_str()), VELTO_CLIENT_EC_NOT_FOUND);
}

TEST_F(UdpTunnelApiTest, StopOrFreeDuringTheOpen)
{
    VeltoClientConnection* c = connectedConnection(device);
    VeltoClientUdpTunnel* t = newTunnel(c);
    VeltoClientFuture* opening = startOpen(t, "slow");
    EXPECT_EQ(close(t), VELTO_CLIENT_EC_INVALID_STATE) << "close leaves a running open alone";
    // The refused close must not have resolved the open's future. Only the stop below ends it,
    // with STOPPED.
    EXPECT_EQ(velto_client_future_error_code(opening), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    velto_client_udp_tunnel_stop(t);
    EXPECT_EQ(velto_client_future_timed_wait(opening, 5000), VELTO_CLIENT_EC_STOPPED);

    // Made without newTunnel(), which would record the handle in udpTunnels, because the test
    // frees it itself.
    VeltoClientUdpTunnel* freed = velto_client_udp_tunnel_new(c);
    ASSERT_NE(freed, nullptr);
    VeltoClientFuture* second = startOpen(freed, "slow");
    // Freeing the handle ends the running open as a stop does. The future is a separate handle and
    // stays valid, so it can still be waited on.
    velto_client_udp_tunnel_free(freed);
    EXPECT_EQ(velto_client_future_timed_wait(second, 5000), VELTO_CLIENT_EC_STOPPED);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

TEST_F(UdpTunnelApiTest, ClosedConnectionStopsItsTunnels)
{
    VeltoClientConnection* c = connectedConnection(device);
    VeltoClientUdpTunnel* t = newTunnel(c);
    ASSERT_EQ(open(t, "echo"), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* f = newFuture();
    velto_client_connection_close(c, f);
    // The tunnel is looked at only once the connection's close has finished, since that is what
    // stops it.
    ASSERT_EQ(velto_client_future_timed_wait(f, 5000), VELTO_CLIENT_EC_OK);
    uint16_t port = 0;
    EXPECT_EQ(velto_client_udp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(close(t), VELTO_CLIENT_EC_STOPPED);

    // A tunnel made on the closed connection starts stopped.
    VeltoClientUdpTunnel* late = newTunnel(c);
    EXPECT_EQ(open(late, "echo"), VELTO_CLIENT_EC_STOPPED);
    // This tunnel was never open, so close gives INVALID_STATE, whereas the one above had been
    // open and gives STOPPED.
    EXPECT_EQ(close(late), VELTO_CLIENT_EC_INVALID_STATE);
}

TEST_F(UdpTunnelApiTest, StoppedContextRefusesTheCallsWithResults)
{
    VeltoClientConnection* c = newConnection();
    VeltoClientUdpTunnel* t = newTunnel(c);
    velto_client_stop(client);
    // 100 would be accepted on a fresh tunnel, so the refusal comes from the stopped context.
    EXPECT_EQ(velto_client_udp_tunnel_set_fragment_threshold(t, 100), VELTO_CLIENT_EC_STOPPED);
    uint16_t port = 0;
    EXPECT_EQ(velto_client_udp_tunnel_get_local_port(t, &port), VELTO_CLIENT_EC_STOPPED);
    // These still run: the open finds the tunnel stopped with its connection.
    EXPECT_EQ(open(t, "echo"), VELTO_CLIENT_EC_STOPPED);
    VeltoClientUdpTunnel* late = velto_client_udp_tunnel_new(c);
    ASSERT_NE(late, nullptr);
    // Creating, stopping and freeing a tunnel still work after the context has stopped, so handles
    // can be cleaned up after it.
    velto_client_udp_tunnel_stop(late);
    velto_client_udp_tunnel_free(late);
}

} // namespace
} // namespace velto
