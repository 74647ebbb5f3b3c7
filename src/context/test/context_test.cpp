/*
 * Checks the context's packet routing, its shutdown and the forwarding of the Android network
 * handle. Fake connections and a fake mDNS client record the calls they get, and the tests call
 * the context directly without ever running the io_context.
 */
#include <context/context.hpp>
#include <rendezvous/p2p_channel.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace velto::context {
namespace {

class FakeConnection : public ConnectionInterface {
public:
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override
    {
        channels.push_back(channel);
        sizes.push_back(packet.size());
    }
    void stop() override { stops++; }

    std::vector<std::shared_ptr<Channel>> channels;
    std::vector<std::size_t> sizes;
    int stops = 0;
};

// Records each handle in order, so a test can tell how often the context forwarded it as well as
// its value.
class FakeMdns : public mdns::VeltoMdns {
public:
    std::shared_ptr<mdns::VeltoMdnsQuery> query(const std::string&) override { return nullptr; }
    void setAndroidWifiNetworkHandle(uint64_t handle) override { handles.push_back(handle); }
    void stop() override { stops++; }
    std::vector<uint64_t> handles;
    int stops = 0;
};

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before any test calls getMdnsClient(), which is what creates the client. The
        // lambda keeps the fake in madeMdns, so that pointer stays null in tests that never ask
        // for a client.
        mdns::VeltoMdns::setFactory([this](boost::asio::io_context&, std::shared_ptr<log::Logger>) {
            madeMdns = std::make_shared<FakeMdns>();
            return madeMdns;
        });
        context.init();
    }
    void TearDown() override
    {
        context.stop();
        // The factory is global and captures this fixture, so it must be cleared before the
        // fixture is destroyed.
        mdns::VeltoMdns::setFactory(nullptr);
    }
    std::vector<uint8_t> packetFor(const ConnectionId& id, std::size_t size)
    {
        // Lays out a 0xF0 byte, the 14 id bytes and then zeros. The size must be at least 15, or
        // the id copy would run past the end.
        std::vector<uint8_t> p(size, 0);
        p[0] = 0xF0;
        std::copy(id.begin(), id.end(), p.begin() + 1);
        return p;
    }

    boost::asio::io_context io;
    std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
    // Declared after io and logger because it is built from both and must be destroyed before
    // them.
    Context context{io, logger};
    std::shared_ptr<FakeMdns> madeMdns;
    ConnectionId idA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ConnectionId idB{0xff, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab};
};

TEST_F(ContextTest, RoutesByConnectionId)
{
    auto a = std::make_shared<FakeConnection>();
    context.addConnection(idA, a);
    auto channel = std::make_shared<rendezvous::P2pChannel>(io, context.getUdpSocket(),
                                                            boost::asio::ip::udp::endpoint());
    // 16 bytes is the smallest packet the context accepts.
    context.handlePacket(channel, packetFor(idA, 16));
    ASSERT_EQ(a->sizes.size(), 1u);
    EXPECT_EQ(a->channels[0], channel);

    // With 15 bytes the id is still complete, so it is the size check that drops this packet and
    // not the lookup.
    auto shortPacket = packetFor(idA, 16);
    shortPacket.pop_back();
    context.handlePacket(channel, shortPacket);
    EXPECT_EQ(a->sizes.size(), 1u);
    auto tooShort = logger->matching("dropping packet of size 15 which is too short");
    ASSERT_EQ(tooShort.size(), 1u);
    EXPECT_EQ(tooShort[0].module, "context");

    context.handlePacket(channel, packetFor(idB, 30));
    EXPECT_EQ(logger->matching("got packet to unknown connection ffee00000000000000000000" "00ab").size(), 1u);

    // Adding the same id again replaces the entry: the old connection stays at one packet and the
    // new one gets all 20 bytes, header included.
    auto replacement = std::make_shared<FakeConnection>();
    context.addConnection(idA, replacement);
    context.handlePacket(channel, packetFor(idA, 20));
    EXPECT_EQ(a->sizes.size(), 1u);
    EXPECT_EQ(replacement->sizes, std::vector<std::size_t>{20});

    context.removeConnection(idA);
    context.handlePacket(channel, packetFor(idA, 20));
    EXPECT_EQ(replacement->sizes.size(), 1u);
}

TEST_F(ContextTest, StopStopsEachConnectionOnceAndEndsMdns)
{
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();
    context.addConnection(idA, a);
    context.addConnection(idB, b);
    // Creates the client, since stop() can only reach one that already exists.
    ASSERT_TRUE(context.getMdnsClient());
    context.stop();
    // The second call returns early, which keeps every stop count at 1.
    context.stop();
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(b->stops, 1);
    EXPECT_EQ(madeMdns->stops, 1);
    EXPECT_FALSE(context.getMdnsClient());
    EXPECT_EQ(context.getUdpSocket()->getLocalPort(), 0) << "the socket is closed";
}

TEST_F(ContextTest, NetworkHandleReachesTheMdnsClientOnEveryUse)
{
    EXPECT_FALSE(context.getAndroidWifiUdpSocket());
    context.setAndroidWifiNetworkHandle(77);
    ASSERT_TRUE(context.getAndroidWifiUdpSocket());
    EXPECT_NE(context.getAndroidWifiUdpSocket(), context.getUdpSocket());
    auto first = context.getMdnsClient();
    auto second = context.getMdnsClient();
    EXPECT_EQ(first, second);
    // The handle was set before a client existed, so setting it forwarded nothing. The two
    // getMdnsClient() calls each passed on 77, giving two entries.
    EXPECT_EQ(madeMdns->handles, (std::vector<uint64_t>{77, 77}));
    // Now the client exists, so the new handle reaches it at once, without another getMdnsClient()
    // call.
    context.setAndroidWifiNetworkHandle(78);
    EXPECT_EQ(madeMdns->handles.back(), 78u);
}

} // namespace
} // namespace velto::context
