// The connection object on its own core thread: routing of packets and
// decrypted data, listeners, direct-candidate answers and channel ids.

#include <connection/connection.hpp>
#include <connection/connection_error.hpp>
#include <dtls_openssl/key_material.hpp>
#include <rendezvous/p2p_channel.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using boost::asio::ip::udp;

// Keeps events in arrival order and counts stops apart from them, so a test sees a repeated event
// or a second stop notice as well as a missing one.
class CountingListener : public ConnectionEventsListener {
public:
    void operator()(ConnectionEvent event) override { events.push_back(event); }
    void connectionStopped() override { stopped++; }
    std::vector<ConnectionEvent> events;
    int stopped = 0;
};

// Everything runs on the test's own thread: work posted to io moves only while run or runUntil
// pumps it. Between those calls a test can rely on no handler firing.
class ConnectionRoutingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.init();
        connection = Connection::create(context);
    }
    void TearDown() override
    {
        // A test may already have stopped the connection, so this can be a repeated stop. The last
        // 20 ms let handlers already posted finish while the members they refer to still exist.
        connection->stop();
        context.stop();
        run(20ms);
    }
    void run(std::chrono::milliseconds span)
    {
        // An io_context that ran out of work stays stopped, and a later run_for would return at
        // once without running handlers. The restart clears that state.
        io.restart();
        io.run_for(span);
    }
    bool runUntil(const std::function<bool()>& done)
    {
        // Pumps in turns of at most 5 ms, up to 400 of them, so a condition that is not met costs
        // about two seconds at most. It is tested again after the loop because the last turn may
        // have met it.
        for (int i = 0; i < 400 && !done(); i++) {
            run(5ms);
        }
        return done();
    }
    // Builds a control packet: 0xF1, the connection id from byte 1, the type at byte 16. With size
    // 16 the packet ends just before its type, which is how the too-short case is made.
    Bytes control(uint8_t type, std::size_t size = 17)
    {
        Bytes p(size, 0);
        p[0] = 0xF1;
        std::copy(connection->getConnectionId().begin(), connection->getConnectionId().end(), p.begin() + 1);
        if (size > 16) {
            p[16] = type;
        }
        return p;
    }
    // Each call makes a new channel object on the context's one UDP socket. Two channels from the
    // same address are therefore different objects, and only their endpoint can tie them to a
    // candidate.
    std::shared_ptr<rendezvous::P2pChannel> channelFrom(const std::string& address, uint16_t port)
    {
        return std::make_shared<rendezvous::P2pChannel>(
            io, context.getUdpSocket(), udp::endpoint(boost::asio::ip::make_address(address), port));
    }

    // The order of these members matters: context is built from io and logger, and destruction
    // runs backwards, so io outlives the context and the fixture's hold on the connection.
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    context::Context context{io, logger};
    std::shared_ptr<Connection> connection;
};

TEST_F(ConnectionRoutingTest, DecryptedDataGoesByItsFirstByte)
{
    std::vector<Bytes> datagrams;
    // An error_code is true when it holds an error, so ASSERT_FALSE means that the receiver for id
    // 9 was accepted.
    ASSERT_FALSE(connection->getDatagrams()->setReceiver(
        9, [&](std::span<const uint8_t> payload) { datagrams.emplace_back(payload.begin(), payload.end()); }));
    // 06 00 01 leads in a datagram, 09 is its id and the rest its payload, so only "ok" reaches
    // the receiver.
    connection->handleData(Bytes{0x06, 0x00, 0x01, 0x09, 'o', 'k'});
    // Same id, but 02 in the third byte: the receiver must not see it even though it listens on 9.
    connection->handleData(Bytes{0x06, 0x00, 0x02, 0x09, 'n', 'o'});
    // Cut-off headers, down to an empty packet, have to be dropped before a missing byte is read.
    connection->handleData(Bytes{0x06, 0x00});
    connection->handleData(Bytes{0x06});
    connection->handleData(Bytes{});
    connection->handleData(Bytes{0x04, 0x03});
    connection->handleData(Bytes{0x07, 0x01});
    // CoAP headers with and without the version bits; nothing matches them, so nothing breaks.
    connection->handleData(Bytes{0x45, 0x01, 0x00, 0x01});
    // The top two bits of 0xC0 are 11, where 0x45 above has 01, the CoAP version number.
    connection->handleData(Bytes{0xC0, 0x01, 0x00, 0x01});
    run(10ms);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], (Bytes{'o', 'k'}));
    EXPECT_EQ(connection->maxPacketSize(), 1024);
}

TEST_F(ConnectionRoutingTest, ListenersHearEachEventOnceAndTheStop)
{
    auto listener = std::make_shared<CountingListener>();
    connection->addConnectionEventsListener(listener);
    // Adding the same listener again must not double its events: two events below give a list of
    // two, not four.
    connection->addConnectionEventsListener(listener);
    connection->handleConnectionEvent(ConnectionEvent::CHANNEL_CHANGED);
    connection->handleConnectionEvent(ConnectionEvent::WAITING_FOR_ATTACH);
    EXPECT_EQ(listener->events,
              (std::vector<ConnectionEvent>{ConnectionEvent::CHANNEL_CHANGED, ConnectionEvent::WAITING_FOR_ATTACH}));
    connection->stop();
    // The second stop must not reach the listeners again, so the count stays at one.
    connection->stop();
    EXPECT_EQ(listener->stopped, 1);
    int type = -1;
    EXPECT_EQ(connection->getType(type), CommonError::stopped);
    Fingerprint fp{};
    EXPECT_EQ(connection->getDeviceFingerprint(fp), CommonError::stopped);
    // Starting from ok separates two moments: still ok right after asyncClose shows that the
    // callback was put off, and stopped after the run shows that it did come.
    boost::system::error_code closed = CommonError::ok;
    connection->asyncClose([&](const boost::system::error_code& ec) { closed = ec; });
    EXPECT_EQ(closed, CommonError::ok) << "never inside the call";
    run(10ms);
    EXPECT_EQ(closed, CommonError::stopped);
}

TEST_F(ConnectionRoutingTest, OnlyTheFirstPingedCandidateBecomesAChannel)
{
    ASSERT_EQ(connection->setPrivateKey(createPrivateKey()), CommonError::ok);
    // With both switched off, the channels in this test are the ones the direct candidates bring.
    ASSERT_EQ(connection->setOptions(R"({"Remote":false,"Local":false})"), CommonError::ok);
    ASSERT_EQ(connection->enableDirectCandidates(), CommonError::ok);
    // Two candidates on loopback ports where nothing listens.
    ASSERT_EQ(connection->addDirectCandidate("127.0.0.1", 9), CommonError::ok);
    // Adding a candidate a second time is accepted, not reported as an error.
    ASSERT_EQ(connection->addDirectCandidate("127.0.0.1", 9), CommonError::ok);
    ASSERT_EQ(connection->addDirectCandidate("127.0.0.2", 9), CommonError::ok);
    EXPECT_EQ(connection->addDirectCandidate("127.0.0.1", 0), CommonError::invalid_argument);
    // The log line is the visible sign that the last candidate was resolved. The further 20 ms
    // leave time for pings to go out, since only a pinged address may answer.
    ASSERT_TRUE(runUntil([&] { return !logger->matching("Resolved 127.0.0.2").empty(); }));
    run(20ms);
    // A starting value that no path should produce, so the final check proves that the connect
    // callback ran.
    boost::system::error_code result = CommonError::never_here;
    connection->connect([&](const boost::system::error_code& ec) { result = ec; });

    // Answers that do not count: too short, another type, a sender never pinged.
    connection->handlePacket(channelFrom("127.0.0.1", 9), control(5, 16));
    connection->handlePacket(channelFrom("127.0.0.1", 9), control(4));
    connection->handlePacket(channelFrom("127.0.0.3", 9), control(5));
    EXPECT_TRUE(connection->getDtls()->isChannelsEmpty());

    // The answer arrives on the dual-stack socket as an IPv4-mapped sender.
    auto first = channelFrom("::ffff:127.0.0.1", 9);
    connection->handlePacket(first, control(5));
    EXPECT_FALSE(connection->getDtls()->isChannelsEmpty());
    EXPECT_EQ(first->getChannelId(), 1);
    EXPECT_EQ(connection->getDirectCandidatesChannelError(), CommonError::ok);
    auto second = channelFrom("127.0.0.2", 9);
    connection->handlePacket(second, control(5));
    EXPECT_EQ(second->getChannelId(), 0) << "a later answer takes no channel id";
    // The first answer took id 1. Had the second taken one as well, this would be 3.
    EXPECT_EQ(connection->nextChannelId(), 2);
    EXPECT_EQ(connection->enableDirectCandidates(), CommonError::invalid_state);
    // No handshake can finish here, so the pending connect ends only through this stop.
    connection->stop();
    run(10ms);
    EXPECT_EQ(result, CommonError::stopped);
}

// Address literals skip the resolver, names still go through it, and a
// literal added just before stop is given up as a pending name is.
TEST_F(ConnectionRoutingTest, LiteralAndNamedCandidatesResolveAndStopAbandonsThem)
{
    ASSERT_EQ(connection->enableDirectCandidates(), CommonError::ok);
    ASSERT_EQ(connection->addDirectCandidate("::1", 9), CommonError::ok);
    ASSERT_EQ(connection->addDirectCandidate("localhost", 9), CommonError::ok);
    // localhost may resolve to an IPv4 or an IPv6 address, so the match ends before the result.
    ASSERT_TRUE(runUntil([&] { return !logger->matching("Resolved localhost:9 to").empty(); }));
    EXPECT_FALSE(logger->matching("Resolved ::1:9 to ::1:9").empty());

    // Nothing pumps io between this call and stop, so the outcome for the literal is still pending
    // when the stop arrives and must be logged as a failure.
    ASSERT_EQ(connection->addDirectCandidate("127.0.0.5", 9), CommonError::ok);
    connection->stop();
    run(10ms);
    EXPECT_TRUE(logger->matching("Resolved 127.0.0.5").empty());
    EXPECT_FALSE(logger->matching("Cannot resolve 127.0.0.5").empty());
}

TEST_F(ConnectionRoutingTest, EachConnectionHasItsOwnId)
{
    auto other = Connection::create(context);
    EXPECT_NE(other->getConnectionId(), connection->getConnectionId());
    std::string a, b;
    connection->getOptions(a);
    other->getOptions(b);
    // The options text carries the connection's own id in hex, which is also why the texts of two
    // connections differ.
    EXPECT_NE(a.find(util::toHex(connection->getConnectionId())), std::string::npos);
    EXPECT_NE(a, b);
    // TearDown stops only the fixture's connection, so this one is stopped by hand.
    other->stop();
}

} // namespace
} // namespace velto::connection
