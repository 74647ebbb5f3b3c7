/*
 * Runs a real P2pSocket against plain UDP sockets on loopback and checks what it dispatches, how
 * it batches and cuts datagrams, and how sends and errors end. Datagrams from the peer wait in the
 * system's queue until a test runs the io_context, so a test decides when the socket gets to work.
 * One recorder stands behind both dispatch interfaces and copies what it gets, and the tests wait
 * for its counts to grow. The socket knows the recorder by raw pointer, so each socket is stopped
 * and the loop run once more before its recorder goes away.
 */
#include <rendezvous/p2p_channel.hpp>
#include <rendezvous/p2p_socket.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace velto::rendezvous {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

struct Received {
    std::shared_ptr<Channel> channel;
    std::vector<uint8_t> packet;
};

// Takes both kinds of dispatch, so the sizes of its two lists added together tell how many
// datagrams got through.
class Recorder : public context::PacketDispatcher, public context::StunPacketDispatcher {
public:
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override
    {
        // The span owns nothing, so the bytes are copied here; the tests look at them long after
        // the handler has returned.
        packets.push_back({std::move(channel), {packet.begin(), packet.end()}});
    }
    void handleStunPacket(std::span<const uint8_t> packet) override { stun.emplace_back(packet.begin(), packet.end()); }

    std::vector<Received> packets;
    std::vector<std::vector<uint8_t>> stun;
};

class P2pSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        socket = P2pSocket::create(io, logger, &recorder, &recorder);
        // Port 0 means no bound socket, and target() would then lead nowhere.
        ASSERT_NE(socket->getLocalPort(), 0);
        peer.open(udp::v4());
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        peer.bind(udp::endpoint(make_address("127.0.0.1"), 0));
    }
    void TearDown() override
    {
        // Some tests have stopped the socket already, so stop must bear being called twice.
        socket->stop();
        // Lets the aborted receive finish while the recorder still exists.
        pump(50ms);
    }
    // Runs the loop for a while, also after it ran out of work before.
    void pump(std::chrono::milliseconds d)
    {
        // An io_context that ran out of work stays stopped, and run_for would return at once
        // without this.
        io.restart();
        io.run_for(d);
    }
    udp::endpoint target() { return {make_address("127.0.0.1"), socket->getLocalPort()}; }
    void sendFromPeer(std::vector<uint8_t> data) { peer.send_to(boost::asio::buffer(data), target()); }
    // Runs the loop until n things have been dispatched or a second has passed.
    void runUntil(std::size_t n)
    {
        // Running out of time is not reported here; the size check that follows in the test fails
        // instead.
        auto end = std::chrono::steady_clock::now() + 1s;
        while (recorder.packets.size() + recorder.stun.size() < n && std::chrono::steady_clock::now() < end) {
            pump(10ms);
        }
    }
    std::vector<uint8_t> packet(uint8_t first, std::size_t size, uint8_t fill = 0x11)
    {
        // Byte 15, the channel id, holds the fill value unless the test sets it. The size must be
        // at least 1 for the write to the first byte.
        std::vector<uint8_t> p(size, fill);
        p[0] = first;
        return p;
    }

    boost::asio::io_context io;
    std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
    Recorder recorder;
    std::shared_ptr<P2pSocket> socket;
    udp::socket peer{io};
};

TEST_F(P2pSocketTest, DispatchByFirstByteAndLength)
{
    sendFromPeer(packet(0x01, 15)); // too short, even for STUN
    auto stun = packet(0x01, 16);
    // The same first byte with one byte more gets through: 16 is the shortest length taken as
    // STUN.
    sendFromPeer(stun);
    // With 40 bytes the length cannot be the reason for the drop, only the first byte; 0xF2 lies
    // right next to the accepted 0xF0 and 0xF1.
    for (uint8_t dropped : {0x04, 0x16, 0x40, 0xF2}) {
        sendFromPeer(packet(dropped, 40));
    }
    auto data = packet(0xF0, 16);
    data[15] = 0x07;
    sendFromPeer(data);
    auto control = packet(0xF1, 17);
    control[15] = 0x03;
    control[16] = 0x05;
    sendFromPeer(control);
    runUntil(3);
    // Three dispatches are expected; the extra time lets a fourth, wrong one show up in the counts
    // below.
    pump(50ms);

    ASSERT_EQ(recorder.stun.size(), 1u);
    EXPECT_EQ(recorder.stun[0], stun);
    ASSERT_EQ(recorder.packets.size(), 2u);
    EXPECT_EQ(recorder.packets[0].packet, data);
    EXPECT_EQ(recorder.packets[0].channel->getChannelId(), 0x07);
    EXPECT_EQ(recorder.packets[1].channel->getChannelId(), 0x03) << "channel id from byte 15, not 16";
    EXPECT_EQ(recorder.packets[0].channel->getType(), Channel::DIRECT);
}

TEST_F(P2pSocketTest, EveryDatagramGetsItsOwnChannelWithTheMappedSender)
{
    sendFromPeer(packet(0xF0, 20));
    sendFromPeer(packet(0xF0, 20));
    runUntil(2);
    ASSERT_EQ(recorder.packets.size(), 2u);
    auto a = std::dynamic_pointer_cast<P2pChannel>(recorder.packets[0].channel);
    auto b = std::dynamic_pointer_cast<P2pChannel>(recorder.packets[1].channel);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getEndpoint(), b->getEndpoint());
    // The sender is an IPv4 socket, yet its address is kept in the IPv6-mapped form, so comparing
    // it directly with an IPv4 endpoint would fail.
    EXPECT_EQ(a->getEndpoint().address().to_string(), "::ffff:127.0.0.1");
    EXPECT_EQ(a->getEndpoint().port(), peer.local_endpoint().port());
    EXPECT_EQ(a->getName(),
              fmt::format(":{}->::ffff:127.0.0.1:{}", socket->getLocalPort(), peer.local_endpoint().port()));
}

// Ready datagrams are handled in batches of at most RECEIVE_BATCH, with the
// core thread's other work in between, and each one exactly once, in order.
TEST_F(P2pSocketTest, ReadyDatagramsAreHandledInBoundedBatchesInOrder)
{
    // A handler posted by the first datagram of a turn runs once the turn ends:
    // it counts the turns.
    struct TurnCounting : Recorder {
        explicit TurnCounting(boost::asio::io_context& io) : io_(io) {}
        void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override
        {
            Recorder::handlePacket(std::move(channel), packet);
            // Only the first datagram of a turn posts the marker. The others of that turn find the
            // flag set and record the same number, because the posted handler cannot run before
            // the current one returns.
            if (!markerPosted_) {
                markerPosted_ = true;
                boost::asio::post(io_, [this] {
                    markerPosted_ = false;
                    turn++;
                });
            }
            turns.push_back(turn);
        }
        boost::asio::io_context& io_;
        bool markerPosted_ = false;
        int turn = 0;
        std::vector<int> turns;
    };
    TurnCounting counting(io);
    // The fixture's socket reports to the fixture's recorder, so it is replaced by one that
    // reports to the counting recorder.
    socket->stop();
    pump(20ms);
    socket = P2pSocket::create(io, logger, &counting, &counting);
    constexpr std::size_t kSent = 100;
    for (std::size_t i = 0; i < kSent; i++) {
        auto p = packet(0xF0, 20);
        // Byte 16 carries the sequence number, which for 100 datagrams fits in one byte.
        p[16] = static_cast<uint8_t>(i);
        sendFromPeer(p);
    }
    // runUntil watches the fixture's recorder, which gets nothing here, so the wait is written
    // out.
    auto end = std::chrono::steady_clock::now() + 2s;
    while (counting.packets.size() < kSent && std::chrono::steady_clock::now() < end) {
        pump(10ms);
    }
    ASSERT_EQ(counting.packets.size(), kSent);
    std::map<int, std::size_t> perTurn;
    for (std::size_t i = 0; i < kSent; i++) {
        EXPECT_EQ(counting.packets[i].packet[16], i) << "in the order sent";
        perTurn[counting.turns[i]]++;
    }
    std::size_t largest = 0;
    for (const auto& [turn, count] : perTurn) {
        largest = std::max(largest, count);
    }
    EXPECT_EQ(largest, P2pSocket::RECEIVE_BATCH) << "all were queued before the loop ran: full batches";
    // Rounds up: if the batch were 30, 100 datagrams would need (100 + 29) / 30 = 4 turns.
    EXPECT_GE(perTurn.size(), (kSent + P2pSocket::RECEIVE_BATCH - 1) / P2pSocket::RECEIVE_BATCH);
    // The recorder goes with this scope: nothing may reach it afterwards.
    socket->stop();
    // TearDown would come too late for this, as the counting recorder is destroyed when the test
    // body returns.
    pump(20ms);
}

TEST_F(P2pSocketTest, LongDatagramIsCutTo1500Bytes)
{
    sendFromPeer(packet(0xF0, 2000));
    runUntil(1);
    ASSERT_EQ(recorder.packets.size(), 1u);
    EXPECT_EQ(recorder.packets[0].packet.size(), 1500u);
}

TEST_F(P2pSocketTest, SendToPlainIpv4AndIpv6Peers)
{
    std::vector<uint8_t> hello = {1, 2, 3};
    // Starts as an error, so that success below proves the handler was called.
    boost::system::error_code result = make_error_code(CommonError::never_here);
    socket->asyncSendPacket(hello, peer.local_endpoint(), [&](const boost::system::error_code& ec) { result = ec; });
    std::array<uint8_t, 16> buf{};
    udp::endpoint from;
    std::size_t n = 0;
    peer.async_receive_from(boost::asio::buffer(buf), from, [&](auto ec, std::size_t len) { n = ec ? 0 : len; });
    for (int i = 0; i < 100 && n == 0; i++) {
        pump(10ms);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(n, 3u);
    // Packets leave from the port the socket receives on, so an answer to their sender comes back
    // to it.
    EXPECT_EQ(from.port(), socket->getLocalPort());

    udp::socket peer6(io);
    boost::system::error_code ec;
    peer6.open(udp::v6(), ec);
    peer6.bind(udp::endpoint(make_address("::1"), 0), ec);
    // The bind overwrites the result of the open, but it fails too on a socket that did not open,
    // so one check covers both.
    if (ec) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    P2pChannel channel(io, socket, peer6.local_endpoint());
    channel.asyncSend(hello, [](const boost::system::error_code&) {});
    n = 0;
    peer6.async_receive_from(boost::asio::buffer(buf), from, [&](auto e, std::size_t len) { n = e ? 0 : len; });
    for (int i = 0; i < 100 && n == 0; i++) {
        pump(10ms);
    }
    EXPECT_EQ(n, 3u);
    // The name starts with a colon and the local port: with port 40000 the arrow is found at 1 + 5
    // = 6. The IPv6 address stands without brackets.
    EXPECT_EQ(channel.getName().find("->::1:"), std::to_string(socket->getLocalPort()).size() + 1);
}

TEST_F(P2pSocketTest, AfterStopNothingIsReceivedAndSendsFail)
{
    socket->stop();
    pump(20ms);
    EXPECT_EQ(socket->getLocalPort(), 0);
    boost::system::error_code result;
    bool done = false;
    std::vector<uint8_t> hello = {1};
    // The handler must still be called on a stopped socket, or a caller waiting for it would hang.
    socket->asyncSendPacket(hello, peer.local_endpoint(), [&](const boost::system::error_code& ec) {
        result = ec;
        done = true;
    });
    pump(20ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(result, boost::asio::error::bad_descriptor);
    EXPECT_TRUE(logger->matching("UDP receive error").empty()) << "the aborted receive is not an error";
    EXPECT_EQ(socket->setAndroidWifiNetworkHandle(1), make_error_code(CommonError::not_implemented));
}

TEST_F(P2pSocketTest, ReceiveErrorsAreLoggedAndTheLoopGoesOn)
{
    // An ICMP port unreachable for an earlier send makes the next receive fail
    // with connection refused on a UDP socket.
    udp::socket closed(io);
    closed.open(udp::v4());
    closed.bind(udp::endpoint(make_address("127.0.0.1"), 0));
    auto deadPort = closed.local_endpoint();
    // Closing frees the port again, so a datagram sent there finds no listener.
    closed.close();
    std::vector<uint8_t> hello = {1};
    socket->asyncSendPacket(hello, deadPort, [](const boost::system::error_code&) {});
    // Gives the refusal time to come back before the good datagram is sent.
    pump(50ms);
    sendFromPeer(packet(0xF0, 20));
    runUntil(1);
    EXPECT_EQ(recorder.packets.size(), 1u);
    // Not every system reports the refusal, so no match is accepted too; a line that was written
    // must have this level and module.
    for (auto& r : logger->matching("UDP receive error: ")) {
        EXPECT_EQ(r.severity, log::TRACE);
        EXPECT_EQ(r.module, "p2p_socket");
    }
}

} // namespace
} // namespace velto::rendezvous
