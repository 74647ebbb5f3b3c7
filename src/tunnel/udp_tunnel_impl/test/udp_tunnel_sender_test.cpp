// The sender of a flow against a real datagram layer whose link is a fake:
// the sends it makes, the 16-send limit, waiting for room and the
// connection's datagram ids.

#include <tunnel/udp_tunnel_impl/udp_tunnel_reassembler.hpp>
#include <tunnel/udp_tunnel_impl/udp_tunnel_sender.hpp>

#include <connection/datagrams.hpp>
#include <streaming_cpp/varint.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

namespace velto::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Result = UdpTunnelSender::Result;

constexpr uint64_t kPort = 64; // two bytes as a variable-length integer
constexpr uint64_t kLastId = UdpTunnelCodec::MAX_DATAGRAM_ID;

// The i / 251 term breaks the repetition every 256 bytes that i * 7 alone would have: with seed 0,
// byte 0 is 0 and byte 256 is 1. Fragments put together in the wrong order therefore do not
// compare equal by chance. The seed tells payloads apart.
Bytes pattern(std::size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return b;
}

// The link below the datagram layer: keeps every connection datagram and,
// unless told otherwise, completes each send when released.
class SenderTest : public ::testing::Test {
protected:
    // One connection datagram taken apart: the id it was sent on, what followed the id, and the
    // size of the whole packet including the three-byte prefix.
    struct Sent {
        uint64_t port;
        Bytes tunnelDatagram;
        std::size_t connectionDatagramSize;
    };

    std::shared_ptr<connection::Datagrams> datagrams =
        std::make_shared<connection::Datagrams>([this](std::span<const uint8_t> packet, auto completion) {
            // Completing with an error inside the call makes the send fail on the spot, before
            // anything is recorded.
            if (refuseSends) {
                completion(CommonError::aborted);
                return;
            }
            // The layer hands over 06 00 01 and the id first.
            std::span<const uint8_t> rest = packet.subspan(3);
            uint64_t port = 0;
            uint8_t length = 0;
            EXPECT_TRUE(streaming::Varint::decode(rest, port, length));
            sent.push_back({port, Bytes(rest.begin() + length, rest.end()), packet.size()});
            // As long as a completion is kept here its send counts as in flight, which is how the
            // tests fill the 16 slots and free them at a chosen moment.
            held.push_back(std::move(completion));
        });

    // All senders made here share one datagram layer and thus its slots. The constructor takes the
    // peer's limit before the threshold, the reverse of this helper.
    std::shared_ptr<UdpTunnelSender> sender(uint64_t threshold = UdpTunnelSender::DEFAULT_FRAGMENT_THRESHOLD,
                                            uint64_t peerMax = 2048, uint64_t port = kPort)
    {
        return std::make_shared<UdpTunnelSender>(datagrams, port, peerMax, threshold);
    }
    // Completes the oldest n sends (all when n is 0).
    void complete(std::size_t n = 0)
    {
        if (n == 0 || n > held.size()) {
            // The count is fixed before the loop, so sends that a completion sets off are left for
            // the next call.
            n = held.size();
        }
        for (std::size_t i = 0; i < n; i++) {
            // Moved out and erased before it is called, because completing a send can let a
            // waiting sender send again, which appends to this same list.
            auto c = std::move(held.front());
            held.erase(held.begin());
            c(CommonError::ok);
        }
    }
    void completeAll()
    {
        // A waiting sender refills the list while it is being emptied, hence the rounds; the limit
        // keeps a sender that never finishes from hanging the test.
        for (int round = 0; round < 1000 && !held.empty(); round++) {
            complete();
        }
    }
    // Rebuilds what the device would get on a port.
    std::vector<Bytes> delivered(uint64_t port, uint64_t maxSize = 65507)
    {
        // Feeds the recorded datagrams, in the order sent, through the real reassembler, so the
        // tests compare whole payloads and not just counts.
        UdpTunnelReassembler reassembler(maxSize);
        std::vector<Bytes> out;
        for (auto& s : sent) {
            if (s.port == port) {
                reassembler.handle(s.tunnelDatagram, 0, [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
            }
        }
        return out;
    }
    static UdpTunnelCodec::Packet parsed(const Bytes& tunnelDatagram)
    {
        UdpTunnelCodec::Packet p;
        EXPECT_TRUE(UdpTunnelCodec::parse(tunnelDatagram, p));
        return p;
    }

    std::vector<Sent> sent;
    std::vector<connection::Datagrams::Completion> held;
    bool refuseSends = false;
    // The counter belongs to the connection, not to a sender: every send() gets it by reference
    // and moves it on only when it uses an id.
    uint64_t nextId = 0;
};

TEST_F(SenderTest, ThresholdDecidesWholeOrFragmentedAndNothingExceedsTheLimits)
{
    struct Case {
        uint64_t threshold;
        uint64_t raiseTo;
        uint64_t port;
        std::size_t size;
        std::size_t fragments; // 0: whole
    };
    // Needs eight bytes as a variable-length integer, the worst case for room: 3 + 8 + 1 + 1423 =
    // 1435, exactly what the connection is raised to.
    const uint64_t eightBytePort = (uint64_t(1) << 32) - 1;
    // Each threshold is tried at its own size and one byte above, where a whole datagram turns
    // into two fragments. At 500, a payload of 2048 takes five, since four tunnel datagrams of at
    // most 501 bytes hold no more than 2004. The last case is an empty payload, which still goes
    // out as one byte.
    const Case cases[] = {
        {1024, 0, kPort, 1024, 0},       {1024, 0, kPort, 1025, 2},       {1200, 1212, kPort, 1200, 0},
        {1200, 1212, kPort, 1201, 2},    {500, 0, kPort, 2048, 5},        {1423, 1435, eightBytePort, 1423, 0},
        {1423, 1435, eightBytePort, 1424, 2}, {1423, 1435, eightBytePort, 2048, 2}, {1, 0, kPort, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " size " << c.size);
        sent.clear();
        nextId = 0;
        // The raised limit stays for the cases that follow, so the table raises it in ascending
        // order; cases with 0 leave it as it is.
        if (c.raiseTo != 0) {
            ASSERT_FALSE(datagrams->setMaxDatagramSize(c.raiseTo));
        }
        auto s = sender(c.threshold, 2048, c.port);
        Bytes payload = pattern(c.size);
        ASSERT_EQ(s->send(payload, nextId), Result::OK);
        completeAll();
        ASSERT_EQ(sent.size(), std::max<std::size_t>(c.fragments, 1));
        EXPECT_EQ(nextId, c.fragments == 0 ? 0u : 1u) << "only fragmented datagrams take an id";
        for (auto& d : sent) {
            // The extra byte is the tunnel's own header on a whole datagram; a fragment has to fit
            // its longer header into the same total.
            EXPECT_LE(d.tunnelDatagram.size(), c.threshold + 1);
            EXPECT_LE(d.connectionDatagramSize, datagrams->maxDatagramSize());
            EXPECT_EQ(parsed(d.tunnelDatagram).fragmented, c.fragments != 0);
        }
        if (c.fragments == 0) {
            EXPECT_EQ(sent[0].tunnelDatagram.size(), c.size + 1);
        }
        EXPECT_EQ(delivered(c.port), std::vector<Bytes>{payload});
    }
    // The default threshold at port 64: 3 + 2 + 1 + 1024 bytes on the connection.
    sent.clear();
    ASSERT_EQ(sender()->send(pattern(1024), nextId), Result::OK);
    EXPECT_EQ(sent.at(0).connectionDatagramSize, 1030u);
}

TEST_F(SenderTest, RefusesWhatThePeerOrTheConnectionCannotTake)
{
    auto s = sender();
    // The peer's limit is 2048. The size is checked before anything is sent or numbered, so both
    // the link and the counter stay untouched.
    EXPECT_EQ(s->send(pattern(2049), nextId), Result::TOO_LARGE);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(nextId, 0u);
    EXPECT_EQ(s->send(pattern(2048), nextId), Result::OK);
    EXPECT_EQ(nextId, 1u);

    // A threshold above what the connection was raised to: a whole datagram
    // that does not fit is refused, never cut.
    sent.clear();
    // 1100 bytes is below this threshold and so must go whole, but the connection was not raised
    // for it. The threshold alone decides about fragmenting.
    auto big = sender(1200);
    EXPECT_EQ(big->send(pattern(1100), nextId), Result::DROPPED);
    EXPECT_TRUE(sent.empty());
}

TEST_F(SenderTest, LargeDatagramWaitsForRoomAndKeepsItsId)
{
    auto s = sender(UdpTunnelSender::DEFAULT_FRAGMENT_THRESHOLD, 65507);
    Bytes payload = pattern(65507, 3);
    ASSERT_EQ(s->send(payload, nextId), Result::OK);
    EXPECT_EQ(sent.size(), 16u) << "the connection's limit of sends in flight";
    EXPECT_EQ(nextId, 1u);
    completeAll();
    // With 1008 bytes of payload per fragment, 64 fragments carry 64512 bytes and the 65th carries
    // the remaining 995.
    ASSERT_EQ(sent.size(), 65u);
    for (std::size_t i = 0; i < sent.size(); i++) {
        auto p = parsed(sent[i].tunnelDatagram);
        EXPECT_EQ(p.datagramId, 0u);
        EXPECT_EQ(p.fragmentIndex, i);
        EXPECT_EQ(p.fragmentCount, 65);
        EXPECT_EQ(p.payload.size(), i == 64 ? 995u : 1008u);
    }
    EXPECT_EQ(delivered(kPort), std::vector<Bytes>{payload});
}

TEST_F(SenderTest, OneDatagramWaitsPerFlowAndOtherFlowsGoOn)
{
    auto first = sender(1024, 65507, 64);
    auto second = sender(1024, 65507, 65);
    // The first payload is 17 full fragments, one more than there are slots, so exactly one
    // fragment has to wait.
    Bytes a = pattern(17 * 1008, 1), b = pattern(3000, 2), c = pattern(5000, 3), later = pattern(4000, 4);

    ASSERT_EQ(first->send(a, nextId), Result::OK);
    EXPECT_EQ(sent.size(), 16u);
    EXPECT_EQ(first->send(c, nextId), Result::BUSY) << "one waiting datagram per flow; the caller keeps c";
    EXPECT_EQ(first->send(pattern(100), nextId), Result::BUSY) << "nor does a whole one overtake it";
    EXPECT_EQ(nextId, 1u);
    // BUSY takes no id: the counter moves from 1 to 2 only when the same payload is accepted
    // further down.
    EXPECT_EQ(second->send(b, nextId), Result::BUSY) << "no slot is free for any flow";
    completeAll();
    ASSERT_EQ(second->send(b, nextId), Result::OK) << "another flow waits in its own sender";
    EXPECT_EQ(nextId, 2u);
    ASSERT_EQ(first->send(later, nextId), Result::OK);
    completeAll();
    EXPECT_EQ(delivered(64), (std::vector<Bytes>{a, later}));
    EXPECT_EQ(delivered(65), std::vector<Bytes>{b});
}

TEST_F(SenderTest, StoppingAWaitingSenderDropsTheRest)
{
    auto s = sender(1024, 65507);
    // 30000 bytes make 30 fragments: 16 go out and 14 wait. After the stop, the freed slots must
    // not bring those 14 back.
    ASSERT_EQ(s->send(pattern(30000), nextId), Result::OK);
    ASSERT_EQ(sent.size(), 16u);
    s->stop();
    completeAll();
    EXPECT_EQ(sent.size(), 16u);
    EXPECT_EQ(s->send(pattern(10), nextId), Result::DROPPED);

    // A sender destroyed while it waits leaves no waiter behind that could run.
    auto gone = sender(1024, 65507, 65);
    ASSERT_EQ(gone->send(pattern(30000), nextId), Result::OK);
    // The layer still holds completions for 16 sends of a sender that no longer exists; running
    // them must not reach it. The total is 16 from each sender.
    gone.reset();
    completeAll();
    EXPECT_EQ(sent.size(), 32u);
}

TEST_F(SenderTest, RefusedFirstFragmentGivesTheIdBack)
{
    auto s = sender();
    refuseSends = true;
    EXPECT_EQ(s->send(pattern(1500), nextId), Result::DROPPED);
    EXPECT_EQ(nextId, 0u);
    // Even at the last id a refused first fragment gives DROPPED and not CLOSE_CONNECTION, because
    // the id was returned and is still available.
    nextId = kLastId;
    EXPECT_EQ(s->send(pattern(1500), nextId), Result::DROPPED);
    EXPECT_EQ(nextId, kLastId);
    EXPECT_EQ(s->send(pattern(10), nextId), Result::DROPPED);
}

TEST_F(SenderTest, LastIdsOfTheConnection)
{
    auto s = sender();
    nextId = kLastId - 1;
    // 1472 bytes is above the default threshold of 1024 and goes out as two fragments, so the two
    // datagrams make four sends and the third send opens the second datagram.
    EXPECT_EQ(s->send(pattern(1472), nextId), Result::OK);
    EXPECT_EQ(s->send(pattern(1472), nextId), Result::CLOSE_CONNECTION) << "the last id is still sent";
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(parsed(sent[0].tunnelDatagram).datagramId, kLastId - 1);
    EXPECT_EQ(parsed(sent[2].tunnelDatagram).datagramId, kLastId);
    // One past the last id marks the supply as used up. From here on a datagram that needs
    // fragments is refused without being sent, which is why only the whole one adds a fifth send.
    EXPECT_EQ(nextId, kLastId + 1);
    EXPECT_EQ(s->send(pattern(100), nextId), Result::OK) << "whole datagrams need no id";
    EXPECT_EQ(s->send(pattern(1472), nextId), Result::CLOSE_CONNECTION);
    // The size check comes before the id check, so a datagram the peer could never take does not
    // ask for the connection to be closed.
    EXPECT_EQ(s->send(pattern(4000), nextId), Result::TOO_LARGE) << "larger than the peer takes";
    EXPECT_EQ(sent.size(), 5u);
}

TEST_F(SenderTest, GoneDatagramLayerDropsEverything)
{
    auto s = sender(1024, 65507);
    ASSERT_EQ(s->send(pattern(30000), nextId), Result::OK);
    // Taken out of the fixture so that they can be run after the layer is destroyed, as late
    // completions of the link would be. The sender must not own the layer, or the reset below
    // would not destroy it.
    auto pending = std::move(held);
    held.clear();
    datagrams.reset();
    for (auto& c : pending) {
        c(CommonError::ok);
    }
    EXPECT_EQ(s->send(pattern(10), nextId), Result::DROPPED);
}

} // namespace
} // namespace velto::tunnel
