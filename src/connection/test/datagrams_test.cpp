/*
 * Exercises the datagram layer alone, against a send function that captures packets, and then on a
 * real DTLS link to an in-memory device. An outgoing datagram is framed as 06 00 01, a
 * variable-length id and the payload, and goes to the send function with a completion. It holds
 * one of sixteen send slots until that completion runs. Incoming packets start at the id, without
 * the three leading bytes, and go to the receiver set for that id. Waiters depend on the same
 * slots: a completion that frees one calls the next waiter in the order they were added.
 */
#include "link_fakes.hpp"

#include <connection/connection_dtls.hpp>
#include <connection/datagrams.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>
#include <testing/velto_test_vectors.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using Completion = Datagrams::Completion;

// Reads two digits at a time and ignores an odd last one. Writing the bound as i + 1 < size also
// keeps an empty string from wrapping around, as size - 1 would.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A send function that keeps each packet and its completion until told.
struct HeldSends {
    // Holds copies, because a span does not own the bytes it points to.
    std::vector<Bytes> packets;
    // Oldest first. Sends answered through immediate leave no entry here, so this list can be
    // shorter than packets.
    std::vector<Completion> completions;
    // Completes at once, inside the send call, with this result when set.
    std::optional<boost::system::error_code> immediate;

    // The returned function captures this, so the struct must neither move nor die while a
    // Datagrams object can still send.
    Datagrams::SendFunction function()
    {
        return [this](std::span<const uint8_t> packet, Completion completion) {
            packets.emplace_back(packet.begin(), packet.end());
            if (immediate) {
                // Runs while Datagrams::send is still on the stack, so the slot is given back
                // before send has returned.
                completion(*immediate);
            } else {
                completions.push_back(std::move(completion));
            }
        };
    }
    void completeOne(boost::system::error_code ec = {})
    {
        ASSERT_FALSE(completions.empty());
        // Taken out of the list before it is called: a completion can wake a waiter that sends
        // again, which appends to this same vector and could move the element being run.
        auto c = std::move(completions.front());
        completions.erase(completions.begin());
        c(ec);
    }
};

// sends is declared before datagrams and so is destroyed after it, which keeps the captured
// pointer valid.
class DatagramsTest : public ::testing::Test {
protected:
    HeldSends sends;
    std::shared_ptr<Datagrams> datagrams = std::make_shared<Datagrams>(sends.function());
    Bytes payload(std::size_t n) { return Bytes(n, 0x5A); }
};

TEST_F(DatagramsTest, IdsAndPayloadSizesAtTheLimits)
{
    // A packet may be 1036 bytes: three leading bytes, the id in 1, 2, 4 or 8 bytes, and the
    // payload. Id 63 fits in one byte and leaves 1036 - 3 - 1 = 1032; id 64 needs two and leaves
    // 1031. Ids run from 1 to 2^62 - 1, because the length marker takes two of the 64 bits. An
    // empty payload is allowed.
    struct Case {
        uint64_t id;
        std::size_t payload;
        boost::system::error_code expected;
    } cases[] = {
        {0, 1, CommonError::invalid_argument},
        {uint64_t(1) << 62, 1, CommonError::invalid_argument},
        {~uint64_t(0), 1, CommonError::invalid_argument},
        {(uint64_t(1) << 62) - 1, 1, CommonError::ok},
        {1, 1032, CommonError::ok},
        {1, 1033, CommonError::invalid_argument},
        {63, 1032, CommonError::ok},
        {64, 1031, CommonError::ok},
        {64, 1032, CommonError::invalid_argument},
        {1, 0, CommonError::ok},
    };
    for (const auto& c : cases) {
        // Completing at once returns the slot in each round, so no case can fail for want of a
        // free slot.
        sends.immediate = boost::system::error_code();
        EXPECT_EQ(datagrams->send(c.id, payload(c.payload)), c.expected) << c.id << " / " << c.payload;
    }
    EXPECT_EQ(datagrams->maxPayloadSize(1), 1032u);
    EXPECT_EQ(datagrams->maxPayloadSize(64), 1031u);
    // 2^14 is the first id of four bytes, 1036 - 3 - 4 = 1029, and 2^30 the first of eight, 1036 -
    // 3 - 8 = 1025.
    EXPECT_EQ(datagrams->maxPayloadSize(1u << 14), 1029u);
    EXPECT_EQ(datagrams->maxPayloadSize(uint64_t(1) << 30), 1025u);
    // The 1036-byte packet of id 1 and the 8-byte id of 2^62 - 1.
    EXPECT_EQ(sends.packets[1].size(), 1036u);
    // Refused sends never reach the send function, so the first captured packet belongs to the
    // fourth case, id 2^62 - 1.
    EXPECT_EQ(sends.packets[0].size(), 3u + 8u + 1u);
    // Two bits 11 mark the eight-byte form, and the six highest bits of the id are all ones, which
    // together make 0xFF.
    EXPECT_EQ(sends.packets[0][3], 0xFF);
}

TEST_F(DatagramsTest, MaxDatagramSizeOnlyGrowsUpTo1435)
{
    // A value below the current limit is accepted but changes nothing: the limit stays at 1036.
    EXPECT_EQ(datagrams->setMaxDatagramSize(1000), CommonError::ok);
    EXPECT_EQ(datagrams->maxDatagramSize(), 1036u);
    EXPECT_EQ(datagrams->setMaxDatagramSize(1436), CommonError::invalid_argument);
    EXPECT_EQ(datagrams->maxDatagramSize(), 1036u);
    EXPECT_EQ(datagrams->setMaxDatagramSize(1435), CommonError::ok);
    // The raised limit reaches the payload check at once: 1435 - 3 - 1 = 1431.
    EXPECT_EQ(datagrams->maxPayloadSize(1), 1431u);
    sends.immediate = boost::system::error_code();
    EXPECT_EQ(datagrams->send(1, payload(1431)), CommonError::ok);
    EXPECT_EQ(datagrams->send(1, payload(1432)), CommonError::invalid_argument);
    EXPECT_EQ(datagrams->setMaxDatagramSize(1200), CommonError::ok);
    EXPECT_EQ(datagrams->maxDatagramSize(), 1435u);
}

TEST_F(DatagramsTest, IdsTravelAsShortestVariableLengthIntegers)
{
    sends.immediate = boost::system::error_code();
    // The top two bits of the first byte give the length and the rest is the number, high byte
    // first. 37 stays 25; 64 no longer fits in six bits and becomes 4040; 15293 is 3bbd, and with
    // the marker 01 in front 7bbd.
    struct Case {
        uint64_t id;
        const char* hex;
    } cases[] = {
        {37, "25"},         {63, "3f"},         {64, "4040"},
        {15293, "7bbd"},    {16384, "80004000"}, {494878333, "9d7f3e7d"},
        {1073741824, "c000000040000000"},        {151288809941952652ULL, "c2197c5eff14e88c"},
    };
    for (const auto& c : cases) {
        // Leaves only this round's packet, so at(0) cannot return one from an earlier case.
        sends.packets.clear();
        ASSERT_EQ(datagrams->send(c.id, Bytes{0xEE}), CommonError::ok);
        Bytes expected = {0x06, 0x00, 0x01};
        Bytes id = fromHex(c.hex);
        expected.insert(expected.end(), id.begin(), id.end());
        expected.push_back(0xEE);
        EXPECT_EQ(sends.packets.at(0), expected) << c.id;
    }
}

TEST_F(DatagramsTest, ReceivesThePublishedVariableLengthIntegers)
{
    std::string path = velto_test::vectorsDir() + "/varint-rfc9000.txt";
    ASSERT_TRUE(std::filesystem::exists(path)) << "variable-length integer vectors not found at " << path;
    std::ifstream in(path);
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string hex;
        std::size_t length = 0;
        uint64_t value = 0;
        // A line holds the encoded bytes in hex, their count and the decoded value.
        fields >> hex >> length >> value;
        SCOPED_TRACE(hex);
        std::vector<Bytes> got;
        // Several encodings can mean one value, as 25 and 4025 both mean 37. Without this removal
        // the second such line would be refused as already in use, and the old receiver would
        // still point at a list from an earlier round.
        datagrams->removeReceiver(value);
        ASSERT_EQ(datagrams->setReceiver(value, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }),
                  CommonError::ok);
        Bytes packet = fromHex(hex);
        EXPECT_EQ(packet.size(), length);
        packet.push_back(0x42);
        datagrams->handlePacket(packet);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Bytes{0x42});
        // Cut inside the integer (or empty): ignored.
        datagrams->handlePacket(std::span<const uint8_t>(packet).first(length - 1));
        EXPECT_EQ(got.size(), 1u);
        checked++;
    }
    // Guards against a file that is cut short or has only comments, where the loop would check
    // nothing and still pass.
    EXPECT_EQ(checked, 5);
}

TEST_F(DatagramsTest, ReceiversByIdAndWhatIsDropped)
{
    std::vector<Bytes> seven;
    EXPECT_EQ(datagrams->setReceiver(7, [&](std::span<const uint8_t> p) { seven.emplace_back(p.begin(), p.end()); }),
              CommonError::ok);
    // The id is taken, so the first receiver stays. If this one replaced it, the packets for 7
    // below would run into FAIL.
    EXPECT_EQ(datagrams->setReceiver(7, [](std::span<const uint8_t>) { FAIL(); }), CommonError::operation_in_progress);
    EXPECT_EQ(datagrams->setReceiver(0, [](std::span<const uint8_t>) {}), CommonError::invalid_argument);
    EXPECT_EQ(datagrams->setReceiver(uint64_t(1) << 62, [](std::span<const uint8_t>) {}),
              CommonError::invalid_argument);
    EXPECT_TRUE(datagrams->hasReceiver(7));
    EXPECT_FALSE(datagrams->hasReceiver(8));

    // handlePacket expects the id first; the three leading bytes have no place here.
    datagrams->handlePacket(Bytes{7, 1, 2});
    datagrams->handlePacket(Bytes{7});
    datagrams->handlePacket(Bytes{8, 1});          // nobody listens to 8
    datagrams->handlePacket(Bytes{0x40});          // two-byte id cut short
    datagrams->handlePacket(Bytes{});
    ASSERT_EQ(seven.size(), 2u);
    EXPECT_EQ(seven[0], (Bytes{1, 2}));
    EXPECT_TRUE(seven[1].empty()) << "an id alone is an empty payload";

    // A receiver may remove itself while it runs.
    int calls = 0;
    // The receiver removes its own entry while it is running, so the function being called has to
    // outlive that removal. The second packet then finds nobody, and calls stays at one.
    datagrams->setReceiver(9, [&](std::span<const uint8_t>) {
        calls++;
        datagrams->removeReceiver(9);
    });
    datagrams->handlePacket(Bytes{9, 1});
    datagrams->handlePacket(Bytes{9, 1});
    EXPECT_EQ(calls, 1);
    // Removing an id that has no receiver does nothing.
    datagrams->removeReceiver(1234);
}

TEST_F(DatagramsTest, SixteenInFlightThenWaitersInOrder)
{
    // immediate is unset, so each completion is held and its slot stays taken: the free count
    // falls from 15 to 0.
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(datagrams->send(1, payload(10)), CommonError::ok);
        EXPECT_EQ(datagrams->freeSendSlots(), uint64_t(15 - i));
    }
    // A full set of slots refuses the datagram instead of queuing it; the caller has to send
    // again, for example from a waiter.
    EXPECT_EQ(datagrams->send(1, payload(10)), CommonError::aborted);
    EXPECT_EQ(sends.packets.size(), 16u) << "the 17th is not sent";

    std::vector<int> order;
    // This waiter uses the slot it is told about, which decides whether the next waiter can be
    // called.
    auto first = datagrams->addSendWaiter([&] {
        order.push_back(1);
        EXPECT_EQ(datagrams->send(1, payload(10)), CommonError::ok);
    });
    auto second = datagrams->addSendWaiter([&] { order.push_back(2); });
    auto third = datagrams->addSendWaiter([&] {
        order.push_back(3);
        EXPECT_EQ(datagrams->send(1, payload(10)), CommonError::ok);
    });
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // Removed before its turn, so it is passed over and the third waiter moves up.
    datagrams->removeSendWaiter(second);

    // One completion makes 15 in flight, the first waiter sends and makes it 16 again, so the
    // third has to wait for the next completion.
    sends.completeOne();
    EXPECT_EQ(order, std::vector<int>{1}) << "one free slot, one waiter";
    EXPECT_EQ(datagrams->freeSendSlots(), 0u);
    sends.completeOne();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    // Completions with errors free their slots too.
    sends.completeOne(CommonError::operation_failed);
    EXPECT_EQ(datagrams->freeSendSlots(), 1u);
}

TEST_F(DatagramsTest, ImmediateRefusalIsAbortedAndFreesTheSlot)
{
    // An error that arrives inside the send call is returned as aborted, whatever the error was:
    // stopped goes in here and aborted comes out.
    sends.immediate = make_error_code(CommonError::stopped);
    EXPECT_EQ(datagrams->send(5, payload(3)), CommonError::aborted);
    EXPECT_EQ(datagrams->freeSendSlots(), 16u);
    // A success inside the call is success.
    sends.immediate = boost::system::error_code();
    EXPECT_EQ(datagrams->send(5, payload(3)), CommonError::ok);
    EXPECT_EQ(datagrams->freeSendSlots(), 16u);
}

TEST_F(DatagramsTest, WaitersThatSendAgainAreServedWithoutNesting)
{
    // Every send completes inside the call, so each waiter's send frees its
    // slot at once; the notification must neither nest nor lose a waiter.
    sends.immediate = boost::system::error_code();
    for (int i = 0; i < 16; i++) {
        // Turns immediate completion off so that the sixteen sends fill the slots. It goes back on
        // after the loop, and from then on only the waiters' sends complete at once.
        sends.immediate.reset();
        ASSERT_EQ(datagrams->send(1, payload(1)), CommonError::ok);
    }
    sends.immediate = boost::system::error_code();
    int depth = 0, maxDepth = 0, calls = 0;
    for (int i = 0; i < 50; i++) {
        datagrams->addSendWaiter([&] {
            depth++;
            maxDepth = std::max(maxDepth, depth);
            calls++;
            datagrams->send(2, payload(1));
            depth--;
        });
    }
    // Frees a single slot for fifty waiters. The first one's send completes inside the call and
    // frees the slot again, which must let the loop already running go on to the next waiter
    // rather than start a second loop within it. Depth 1 and fifty calls show both.
    sends.completeOne();
    EXPECT_EQ(calls, 50);
    EXPECT_EQ(maxDepth, 1);
}

TEST_F(DatagramsTest, StopDropsReceiversAndWaiters)
{
    for (int i = 0; i < 16; i++) {
        datagrams->send(1, payload(1));
    }
    bool called = false;
    datagrams->setReceiver(3, [&](std::span<const uint8_t>) { called = true; });
    datagrams->addSendWaiter([&] { called = true; });
    datagrams->stop();
    // A completion after stop still gives its slot back but has no waiter left to call.
    sends.completeOne();
    datagrams->handlePacket(Bytes{3, 1});
    EXPECT_FALSE(called);
    EXPECT_EQ(datagrams->send(1, payload(1)), CommonError::stopped);
    EXPECT_EQ(datagrams->setReceiver(4, [](std::span<const uint8_t>) {}), CommonError::stopped);
    // After stop a waiter still gets a number of its own, so callers can remove it as usual, but
    // it is never called.
    auto a = datagrams->addSendWaiter([&] { called = true; });
    auto b = datagrams->addSendWaiter([&] { called = true; });
    EXPECT_NE(a, b);
    sends.completeOne();
    EXPECT_FALSE(called);
    // Sixteen were in flight and two have completed since, so two slots are free: counting goes on
    // after stop.
    EXPECT_EQ(datagrams->freeSendSlots(), 2u);
    // Completions arriving after the object is gone do nothing.
    datagrams.reset();
    sends.completeOne();
}

// Datagrams over a real link to an in-memory device.
class DatagramsOverLinkTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<testing::FakeConnection> connection = std::make_shared<testing::FakeConnection>();
    std::shared_ptr<ConnectionDtls> link =
        std::make_shared<ConnectionDtls>(io, logger, testing::testConnectionId(), connection);
    testing::FakeDevice device{io, logger};
    std::shared_ptr<Datagrams> datagrams;

    void SetUp() override
    {
        link->setCertificate(testing::clientKeys().certificate);
        link->setPrivateKey(testing::clientKeys().key);
        device.connectTo(link);
        // The send function holds the link weakly, so the datagram object does not keep it alive.
        std::weak_ptr<ConnectionDtls> weak = link;
        datagrams = std::make_shared<Datagrams>([weak](std::span<const uint8_t> packet, Completion completion) {
            if (auto l = weak.lock()) {
                l->asyncSend(packet, std::move(completion));
            } else {
                // With the link gone the completion runs inside the call, which send turns into
                // aborted.
                completion(CommonError::stopped);
            }
        });
    }
    void TearDown() override
    {
        // Stopping first and pumping afterwards lets the link's remaining handlers run while the
        // fixture's members exist.
        link->stop();
        testing::runFor(io, 10ms);
    }
};

TEST_F(DatagramsOverLinkTest, NoActiveChannelMeansRefusedAtOnce)
{
    // This channel is not attached to the device, so no handshake can finish and the link never
    // gets an active channel.
    link->addChannel(std::make_shared<testing::FakeChannel>(io, 1, "nowhere"));
    link->connect();
    EXPECT_EQ(datagrams->send(1, Bytes{1, 2, 3}), CommonError::aborted);
    EXPECT_EQ(datagrams->freeSendSlots(), 16u);
}

TEST_F(DatagramsOverLinkTest, SixteenDatagramsInFlightOnTheLink)
{
    auto channel = std::make_shared<testing::FakeChannel>(io, 1, "chan1");
    device.attach(channel);
    link->addChannel(channel);
    link->connect();
    ASSERT_TRUE(testing::runUntil(io, [&] { return connection->count(ConnectionEvent::CONNECTED) == 1; }));

    // Packets still travel, but their completions are kept back. The device can thus have received
    // all sixteen while every slot is still taken.
    channel->holdCompletions = true;
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(datagrams->send(5, Bytes(1032, uint8_t(i))), CommonError::ok) << i;
    }
    EXPECT_EQ(datagrams->send(5, Bytes{1}), CommonError::aborted);
    // All slots are taken here as well, yet the answer is invalid_argument: the size is checked
    // before the slots.
    EXPECT_EQ(datagrams->send(5, Bytes(1033, 0)), CommonError::invalid_argument);
    ASSERT_TRUE(testing::runUntil(io, [&] { return device.received.size() == 16; }));
    EXPECT_EQ(device.received[3].size(), 1036u);
    // The three leading bytes, id 5, then the first payload byte, which is 3 because the fourth
    // datagram was filled with its index.
    EXPECT_EQ((Bytes(device.received[3].begin(), device.received[3].begin() + 5)), (Bytes{6, 0, 1, 5, 3}));

    bool waiterCalled = false;
    datagrams->addSendWaiter([&] { waiterCalled = true; });
    // Runs the held completions before it returns, so the waiter and the slots can be checked
    // without pumping io. The waiter sends nothing, so all sixteen slots stay free.
    channel->releaseHeld();
    EXPECT_TRUE(waiterCalled);
    EXPECT_EQ(datagrams->freeSendSlots(), 16u);
}

} // namespace
} // namespace velto::connection
