// Opening, closing and stopping a UDP tunnel: the service look-up and every
// check of its reply, the local socket, the fragment threshold.

#include "udp_tunnel_harness.hpp"

#include <connection/connection_error.hpp>
#include <tunnel/tunnel_error.hpp>

namespace velto::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Turns the asynchronous open and close into calls that return their result, so a test reads as a
// sequence of steps. Both also check that the callback never runs inside the call that started it.
class UdpTunnelOpenTest : public UdpTunnelHarness {
protected:
    error_code open(const std::shared_ptr<UdpTunnel>& tunnel, const std::string& service, uint16_t port = 0)
    {
        std::optional<error_code> result;
        tunnel->asyncOpen(service, port, [&](const error_code& ec) { result = ec; });
        // Holds for refusals too: a bad argument or a wrong state is reported through the I/O
        // context, just as a network result is.
        EXPECT_FALSE(result.has_value()) << "never inside the call";
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return result.value_or(CommonError::never_here);
    }
    error_code close(const std::shared_ptr<UdpTunnel>& tunnel)
    {
        std::optional<error_code> result;
        tunnel->asyncClose([&](const error_code& ec) { result = ec; });
        EXPECT_FALSE(result.has_value()) << "never inside the call";
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return result.value_or(CommonError::never_here);
    }
    // Counts GET requests only; the look-up is the one step of an open that sends them, so this
    // tells whether a refused open reached the device.
    std::size_t lookups() const
    {
        std::size_t n = 0;
        for (auto& r : requests) {
            n += r.method == 1 ? 1 : 0;
        }
        return n;
    }
};

// An id becomes a single path segment, so it may not be empty or contain a slash, and it may have
// at most 255 bytes, the most a Uri-Path option can hold. 256 bytes is refused locally and 255
// goes out.
TEST_F(UdpTunnelOpenTest, BadServiceIdsAreRefusedWithoutARequest)
{
    connect();
    for (const std::string& id : {std::string(), std::string("echo/"), std::string("/echo"), std::string("a/b"),
                                  std::string(256, 'a')}) {
        EXPECT_EQ(open(connection->createUdpTunnel(), id), CommonError::invalid_argument) << id.size();
    }
    EXPECT_EQ(lookups(), 0u);
    // The longest id is asked for; this device does not know it.
    EXPECT_EQ(open(connection->createUdpTunnel(), std::string(255, 'a')), CommonError::not_found);
    // An ASSERT, because the next line reads the first request and must not run on an empty list.
    ASSERT_EQ(lookups(), 1u);
    EXPECT_EQ(requests[0].path, kServicePrefix + std::string(255, 'a'));
}

// connect() is deliberately not called. The refusal comes from the connection's state, yet it
// leaves its mark on the tunnel, as the second check shows.
TEST_F(UdpTunnelOpenTest, OpenNeedsAConnectedConnection)
{
    auto tunnel = connection->createUdpTunnel();
    EXPECT_EQ(open(tunnel, "echo"), ConnectionError::not_connected);
    // A refused open still counts as the open: the threshold is fixed.
    EXPECT_EQ(tunnel->setFragmentThreshold(100), CommonError::invalid_state);
}

TEST_F(UdpTunnelOpenTest, ServiceRepliesThatDoNotDescribeTheService)
{
    connect();
    // Five maps deep, one more than a reply may nest.
    nlohmann::json nested = {{"d", 1}};
    // Wraps from the inside out, giving a, b, c and d as four nested maps; the reply's own map
    // around them makes the fifth.
    for (const char* key : {"c", "b", "a"}) {
        nested = {{key, nested}};
    }
    Bytes tooDeep = cbor({{"Id", "echo"}, {"More", nested}});
    // A null log means that the case makes no claim about what is logged.
    struct Case {
        DeviceReply reply;
        error_code expected;
        const char* log;
    };
    // The content format is judged before the body: the second case carries a perfectly good Id
    // and still fails for lack of a format, which the log shows as -1. The body must then be a map
    // whose Id is a string equal to the service asked for, so an array, a missing Id, another name
    // and the number 7 all fail alike. Unknown keys such as Extra do no harm. Statuses 403 and 404
    // have errors of their own, while 500 becomes bad_response.
    const Case cases[] = {
        {{205, 0, {'e', 'c', 'h', 'o'}}, CommonError::bad_response, "is not cbor, content format 0"},
        {{205, std::nullopt, cbor({{"Id", "echo"}})}, CommonError::bad_response, "is not cbor, content format -1"},
        {{205, 60, {}}, CommonError::bad_response, "does not describe the service echo"},
        {{205, 60, cbor(nlohmann::json::array({"echo"}))}, CommonError::bad_response, "does not describe the service echo"},
        {{205, 60, cbor({{"Type", "udp"}})}, CommonError::bad_response, "does not describe the service echo"},
        {{205, 60, cbor({{"Id", "other"}})}, CommonError::bad_response, "does not describe the service echo"},
        {{205, 60, cbor({{"Id", 7}})}, CommonError::bad_response, "does not describe the service echo"},
        {{205, 60, tooDeep}, CommonError::bad_response, "does not describe the service echo"},
        {{403, std::nullopt, {}}, CommonError::forbidden, nullptr},
        {{404, std::nullopt, {}}, CommonError::not_found, nullptr},
        {{500, std::nullopt, {}}, CommonError::bad_response, "failed with code 500"},
        {{205, 60, cbor({{"Id", "echo"}, {"Extra", {1, 2}}})}, CommonError::ok, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.reply.status << " log " << (c.log ? c.log : "-"));
        answer = [&](const DeviceRequest&) { return c.reply; };
        // The logger is shared by all cases and several expect the same text, so old lines would
        // spoil the count of exactly one.
        logger->clear();
        auto tunnel = connection->createUdpTunnel();
        EXPECT_EQ(open(tunnel, "echo"), c.expected);
        if (c.log != nullptr) {
            auto lines = logger->matching(c.log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].severity, log::ERROR);
            EXPECT_EQ(lines[0].module, "tunnel");
        }
        uint16_t port = 0;
        // The local port exists only after a successful open; a rejected reply must not leave a
        // socket bound.
        EXPECT_EQ(tunnel->getLocalPort(&port) == CommonError::ok, c.expected == CommonError::ok);
    }
}

// A failed look-up puts the tunnel back to where it can be opened, unlike a failure to bind the
// local port, which stops it for good.
TEST_F(UdpTunnelOpenTest, FailedLookUpMayBeTriedAgain)
{
    connect();
    auto tunnel = connection->createUdpTunnel();
    answer = [](const DeviceRequest&) { return DeviceReply{404, std::nullopt, {}}; };
    EXPECT_EQ(open(tunnel, "echo"), CommonError::not_found);
    answer = [this](const DeviceRequest& r) { return standardAnswer(r); };
    EXPECT_EQ(open(tunnel, "echo"), CommonError::ok);
}

TEST_F(UdpTunnelOpenTest, SecondOpenIsRefusedWhileOpeningAndAfterwards)
{
    connect();
    std::vector<DeviceRequest> held;
    // Holding the reply keeps the tunnel in its opening state for as long as the test needs it.
    answer = [&](const DeviceRequest& r) -> std::optional<DeviceReply> {
        held.push_back(r);
        return std::nullopt;
    };
    auto tunnel = connection->createUdpTunnel();
    std::optional<error_code> first;
    tunnel->asyncOpen("echo", 0, [&](const error_code& ec) { first = ec; });
    ASSERT_TRUE(runUntil([&] { return held.size() == 1; }));
    // Turns the I/O context while the first look-up is still unanswered, so the refusal is
    // delivered without the first open finishing.
    EXPECT_EQ(open(tunnel, "echo"), CommonError::invalid_state);
    EXPECT_EQ(close(tunnel), CommonError::invalid_state) << "close does not cancel the open";
    reply(held[0], serviceReply("echo"));
    ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, CommonError::ok);
    uint16_t port = portOf(tunnel);
    EXPECT_NE(port, 0);
    // A different service and port make sure that the refused call changes nothing: the port stays
    // the same and, as the look-up count shows, no second GET is sent.
    EXPECT_EQ(open(tunnel, "other", 1), CommonError::invalid_state);
    EXPECT_EQ(portOf(tunnel), port);
    EXPECT_EQ(lookups(), 1u);
    EXPECT_EQ(logger->matching("Calling close on a udp tunnel which was never opened").size(), 1u);
}

// The device never answers, so the result can only come from stop(). Afterwards close() reports
// invalid_state because the tunnel never got open, while open() reports stopped because a stopped
// tunnel cannot be used again.
TEST_F(UdpTunnelOpenTest, StopDuringTheLookUpEndsTheOpen)
{
    connect();
    answer = [](const DeviceRequest&) { return std::nullopt; };
    auto tunnel = connection->createUdpTunnel();
    std::optional<error_code> result;
    tunnel->asyncOpen("echo", 0, [&](const error_code& ec) { result = ec; });
    ASSERT_TRUE(runUntil([&] { return !requests.empty(); }));
    tunnel->stop();
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, CommonError::stopped);
    EXPECT_EQ(close(tunnel), CommonError::invalid_state);
    EXPECT_EQ(open(tunnel, "echo"), CommonError::stopped);
}

// A first close succeeds and a second one finds the tunnel stopped; stop() after that changes
// nothing. The final bind proves that the socket was released, since the constructor throws if the
// port is still taken.
TEST_F(UdpTunnelOpenTest, CloseAndStopAfterAnOpen)
{
    connect();
    auto tunnel = openTunnel();
    uint16_t port = portOf(tunnel);
    EXPECT_EQ(close(tunnel), CommonError::ok);
    // Starts at a value the call would hardly write, to show that a failing getLocalPort() does
    // not touch its output.
    uint16_t after = 1;
    EXPECT_EQ(tunnel->getLocalPort(&after), CommonError::invalid_state);
    EXPECT_EQ(after, 1) << "left untouched";
    EXPECT_EQ(close(tunnel), CommonError::stopped);
    tunnel->stop();
    EXPECT_EQ(open(tunnel, "echo"), CommonError::stopped);
    // The port is free again.
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

TEST_F(UdpTunnelOpenTest, LocalSocketIsOnLoopbackOnlyAndOnTheAskedPort)
{
    connect();
    udp::socket probe(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    uint16_t asked = probe.local_endpoint().port();
    // The probe only finds a free port; it has to let go of it before the tunnel can bind it.
    probe.close();
    auto tunnel = openTunnel("echo", asked);
    EXPECT_EQ(portOf(tunnel), asked);
    // Another loopback address may take the same port: the tunnel holds 127.0.0.1 alone.
    error_code ec;
    // Had the tunnel bound all local addresses, this bind would fail with the address in use.
    udp::socket other(io);
    other.open(udp::v4());
    other.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), asked), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The look-up succeeds here and only the bind fails, after which the tunnel is stopped: a later
// open gives stopped even with a free port. close() gives invalid_state because the tunnel never
// became open.
TEST_F(UdpTunnelOpenTest, PortInUseStopsTheTunnel)
{
    connect();
    udp::socket taken(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto tunnel = connection->createUdpTunnel();
    EXPECT_EQ(open(tunnel, "echo", taken.local_endpoint().port()), TunnelError::port_in_use);
    EXPECT_EQ(open(tunnel, "echo"), CommonError::stopped);
    EXPECT_EQ(close(tunnel), CommonError::invalid_state);
}

TEST_F(UdpTunnelOpenTest, FragmentThresholdOnlyBeforeTheOpen)
{
    auto tunnel = connection->createUdpTunnel();
    // The values just outside the range and the largest possible one; 1 to 1423 is allowed, and
    // the limits themselves are accepted below.
    for (uint64_t bad : {uint64_t(0), uint64_t(1424), ~uint64_t(0)}) {
        EXPECT_EQ(tunnel->setFragmentThreshold(bad), CommonError::invalid_argument) << bad;
    }
    EXPECT_EQ(tunnel->setFragmentThreshold(1), CommonError::ok);
    // The last value set is the one the open uses. It is 1423, and the 12 bytes added are the
    // three-byte prefix, up to eight bytes of id and the tunnel's own byte, giving the 1435
    // checked below.
    EXPECT_EQ(tunnel->setFragmentThreshold(UdpTunnelImpl::MAX_FRAGMENT_THRESHOLD), CommonError::ok);

    connect();
    std::optional<error_code> result;
    tunnel->asyncOpen("echo", 0, [&](const error_code& ec) { result = ec; });
    EXPECT_EQ(tunnel->setFragmentThreshold(100), CommonError::invalid_state) << "while opening";
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(tunnel->setFragmentThreshold(100), CommonError::invalid_state);
    // The open raised the connection's largest datagram to the threshold plus 12.
    EXPECT_EQ(connection->getDatagrams()->maxDatagramSize(), 1435u);

    auto stopped = connection->createUdpTunnel();
    stopped->stop();
    EXPECT_EQ(stopped->setFragmentThreshold(100), CommonError::invalid_state);
}

TEST_F(UdpTunnelOpenTest, RegistryStopsItsTunnelsAndForgetsStoppedOnes)
{
    connect();
    auto open1 = openTunnel();
    auto open2 = openTunnel();
    auto stoppedEarly = connection->createUdpTunnel();
    stoppedEarly->stop();
    stoppedEarly->stop();
    // The stopped tunnel still counts, because the test holds a reference to it.
    EXPECT_EQ(logger->getLiveObjects()["velto::tunnel::UdpTunnelImpl"], 3);

    // Only the application's reference keeps a stopped tunnel.
    std::weak_ptr<UdpTunnel> weakEarly = stoppedEarly;
    stoppedEarly.reset();
    // Expired at once, without a turn of the I/O context: stop() had already taken the tunnel out
    // of the registry.
    EXPECT_TRUE(weakEarly.expired());

    // Stops the tunnels that are still open, which is why closing them afterwards reports stopped
    // rather than ok.
    connection->stop();
    EXPECT_EQ(close(open1), CommonError::stopped);
    EXPECT_EQ(close(open2), CommonError::stopped);
    std::weak_ptr<UdpTunnel> weak1 = open1;
    open1.reset();
    // Handlers cancelled by the stop may still hold references to the tunnel and have to run
    // before it can go.
    run(10ms);
    EXPECT_TRUE(weak1.expired()) << "the registry let go of it at the stop";
}

// Builds a registry by hand to outlive the connection. It must not keep the connection alive, so
// once the fixture's reference is gone it returns null instead of a tunnel.
TEST_F(UdpTunnelOpenTest, CreatingATunnelNeedsTheConnection)
{
    auto tunnelling = std::make_shared<Tunnelling>(io, connection, logger);
    EXPECT_NE(tunnelling->createUdpTunnel(), nullptr);
    // Creating a tunnel uses up no datagram id; numbering starts at 0 with the first fragmented
    // datagram.
    EXPECT_EQ(tunnelling->nextDatagramId(), 0u);
    connection->stop();
    connection.reset();
    EXPECT_EQ(tunnelling->createUdpTunnel(), nullptr);
    // TearDown() calls stop() on the connection, so there has to be one again.
    connection = connection::Connection::create(context);
}

} // namespace
} // namespace velto::tunnel::testing
