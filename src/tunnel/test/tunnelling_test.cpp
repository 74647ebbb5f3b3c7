// The tunnel registry of a connection and the core TCP tunnel handles, on a
// connection that is never connected: who holds what, and what a stop does.

#include <connection/connection.hpp>
#include <connection/connection_error.hpp>
#include <tunnel/tcp_tunnel.hpp>
#include <tunnel/tcp_tunnel_impl/tcp_tunnel_connection.hpp>
#include <tunnel/tcp_tunnel_impl/tcp_tunnel_impl.hpp>
#include <tunnel/tunnelling.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace velto::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Builds a context and a connection on an io_context that advances only inside run(), so a test
// can look at the state before and after posted completions.
class TunnellingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.init();
        connection = connection::Connection::create(context);
    }
    void TearDown() override
    {
        // The connection stops before its context, and the final run() lets what they posted
        // complete while the fixture's members still exist.
        connection->stop();
        context.stop();
        run();
    }
    void run()
    {
        // An io_context that ran out of work returns at once until restarted.
        io.restart();
        io.run_for(20ms);
    }
    // A completion that records its code; nullopt until it has run.
    std::function<void(const error_code&)> into(std::optional<error_code>& slot)
    {
        return [&slot](const error_code& ec) { slot = ec; };
    }

    // Must stay ahead of the context, which is built on it and has to be destroyed first.
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    context::Context context{io, logger};
    std::shared_ptr<connection::Connection> connection;
};

TEST_F(TunnellingTest, TheRegistryKeepsEachTunnelUntilItStopsAndTheConnectionStopsTheRest)
{
    auto shared = std::make_shared<Tunnelling>(io, connection, logger);
    auto first = shared->createTcpTunnel();
    auto second = shared->createTcpTunnel();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(shared->tcpTunnelCount(), 2u);
    EXPECT_EQ(shared->nextDatagramId(), 0u);

    first->stop();
    // The second stop finds the tunnel already out of the registry and must not take the other one
    // with it.
    first->stop();
    EXPECT_EQ(shared->tcpTunnelCount(), 1u) << "a stopped tunnel leaves at once, and once";
    EXPECT_TRUE(first->getImpl()->isStopped());
    EXPECT_FALSE(second->getImpl()->isStopped());

    shared->stop();
    EXPECT_EQ(shared->tcpTunnelCount(), 0u);
    EXPECT_TRUE(second->getImpl()->isStopped());
    // nextDatagramId() gives a reference, so the test can plant a value and see that it survives
    // another stop.
    shared->nextDatagramId() = 7;
    shared->stop();
    EXPECT_EQ(shared->nextDatagramId(), 7u) << "stopping the tunnels does not reset the datagram ids";
}

TEST_F(TunnellingTest, AConnectionsStopStopsTheTunnelsItMade)
{
    auto tunnel = connection->createTcpTunnel();
    ASSERT_TRUE(tunnel);
    // Taken before the stop, to look at the implementation whatever becomes of the handle.
    auto impl = tunnel->getImpl();
    connection->stop();
    EXPECT_TRUE(impl->isStopped());
    std::optional<error_code> opened;
    tunnel->asyncOpen(into(opened));
    run();
    // The connection is not connected either; stopped wins because asyncOpen() tests it first.
    EXPECT_EQ(opened, make_error_code(CommonError::stopped));
}

TEST_F(TunnellingTest, WithoutItsConnectionTheRegistryMakesNothing)
{
    // An empty weak pointer plays a connection that has been destroyed.
    auto registry = std::make_shared<Tunnelling>(io, std::weak_ptr<connection::Connection>(), logger);
    EXPECT_EQ(registry->createTcpTunnel(), nullptr);
    EXPECT_EQ(registry->tcpTunnelCount(), 0u);
}

// Covers the destructor's path: no stop() is called on the handle.
TEST_F(TunnellingTest, ADroppedHandleStopsItsTunnel)
{
    auto registry = std::make_shared<Tunnelling>(io, connection, logger);
    std::shared_ptr<TcpTunnelImpl> impl;
    {
        auto tunnel = registry->createTcpTunnel();
        impl = tunnel->getImpl();
        // The registry's pointer would keep the handle alive past the scope. With it removed, the
        // local one is the last, and its end runs the destructor that stops the implementation.
        registry->removeTcpTunnel(tunnel);
    }
    EXPECT_TRUE(impl->isStopped());
}

TEST_F(TunnellingTest, BeforeAnyOpenTheTunnelHasNoPortAndNothingToClose)
{
    auto tunnel = connection->createTcpTunnel();
    EXPECT_FALSE(tunnel->setLocalPort(4000));
    EXPECT_FALSE(tunnel->setServiceId("ssh"));
    // 99 is a marker: it must still be there after the failed call, which shows that the output is
    // written only on success.
    uint16_t port = 99;
    EXPECT_EQ(tunnel->getLocalPort(&port), make_error_code(CommonError::invalid_state));
    EXPECT_EQ(port, 99);

    std::optional<error_code> closed;
    tunnel->asyncClose(into(closed));
    EXPECT_FALSE(closed) << "posted, not called inside the call";
    run();
    EXPECT_EQ(closed, make_error_code(CommonError::invalid_state));
    EXPECT_EQ(logger->matching("Calling close on a tunnel which was never opened").size(), 1u);

    // A refused close leaves the tunnel usable; this connection never
    // connected, so the open says so.
    std::optional<error_code> opened;
    tunnel->asyncOpen(into(opened));
    EXPECT_FALSE(opened);
    run();
    EXPECT_EQ(opened, make_error_code(ConnectionError::not_connected));
    // The open failed before any acceptor was made, so it did not reach the stop() that follows a
    // failed bind, and the tunnel could be opened again.
    EXPECT_FALSE(tunnel->getImpl()->isStopped());
}

// The connection is built by hand and start() is never called, so it has no stream and is not in
// the tunnel's set. Stopping it twice must get by with a closed socket and a null stream.
TEST_F(TunnellingTest, StoppingAConnectionOfTheTunnelBeforeItHasAStreamTouchesNoStream)
{
    auto tunnel = connection->createTcpTunnel();
    auto joined = std::make_shared<TcpTunnelConnection>(io.get_executor(), tunnel->getImpl(), logger);
    joined->stop();
    joined->stop();
    EXPECT_FALSE(joined->getSocket().is_open());
}

} // namespace
} // namespace velto::tunnel
