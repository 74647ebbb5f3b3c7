// Acknowledgment, window, retransmission and congestion control.

#include "stream_fixture.h"

#include <streaming/velto_stream_congestion_control.h>

#include <cmath>

namespace velto::streamtest {
namespace {

using StreamReliability = OneEngine;

TEST_F(StreamReliability, RoundTripSamplesGiveTheRetransmissionTimeout)
{
    struct Case {
        uint32_t firstSampleMs;
        double srtt;
        double rttVar;
        uint32_t rto;
    };
    // The expected timeouts fit 500 + srtt + 4 * rttVar, capped at 16000, where a first sample
    // sets srtt to itself and rttVar to half of it. 200 ms gives 500 + 200 + 400 = 1100; 8000 ms
    // would give 24500 and is cut to 16000.
    const Case cases[] = {{200, 200, 100, 1100}, {0, 0, 0, 500}, {4000, 4000, 2000, 12500}, {8000, 8000, 4000, 16000}};
    for (const Case& c : cases) {
        // Starting afresh makes every case a first sample; without it the second case would be
        // smoothed into the one before.
        velto_stream_congestion_control_init(s());
        velto_stream_send_segment segment{};
        segment.sentAt = {VELTO_STREAM_STAMP_AT, now - c.firstSampleMs};
        segment.sentTimestamp = 3;
        velto_stream_congestion_control_update_timeouts(s(), &segment, 3, now);
        EXPECT_DOUBLE_EQ(s()->srtt, c.srtt) << c.firstSampleMs;
        EXPECT_DOUBLE_EQ(s()->rttVar, c.rttVar) << c.firstSampleMs;
        EXPECT_EQ(s()->rto, c.rto) << c.firstSampleMs;
    }

    // A later sample smooths; one for an older transmission than the echo covers is ignored.
    velto_stream_congestion_control_init(s());
    velto_stream_send_segment segment{};
    segment.sentAt = {VELTO_STREAM_STAMP_AT, now - 200};
    velto_stream_congestion_control_update_timeouts(s(), &segment, 0, now);
    segment.sentAt = {VELTO_STREAM_STAMP_AT, now - 100};
    velto_stream_congestion_control_update_timeouts(s(), &segment, 0, now);
    // The second sample of 100 ms lies 100 from the old srtt of 200, so rttVar stays at 100. The
    // deviation has to be taken before srtt moves to 187.5, or it would be 87.5 and rttVar 96.875.
    EXPECT_DOUBLE_EQ(s()->rttVar, 0.75 * 100 + 0.25 * 100);
    EXPECT_DOUBLE_EQ(s()->srtt, 0.875 * 200 + 0.125 * 100);
    uint32_t rto = s()->rto;
    // The segment was last sent with timestamp 10 but the echo reaches only 9, so the
    // acknowledgment cannot belong to this transmission. An echo equal to the timestamp, as with 3
    // above, does count.
    segment.sentTimestamp = 10;
    segment.sentAt = {VELTO_STREAM_STAMP_AT, now - 5000};
    velto_stream_congestion_control_update_timeouts(s(), &segment, 9, now);
    EXPECT_EQ(s()->rto, rto);
}

TEST_F(StreamReliability, TimeoutsDoubleTheTimeoutUpToSixteenSeconds)
{
    // The timeout starts at 1000 and carries over from one round to the next, since nothing resets
    // it in the loop. The fifth doubling would give 32000 and stays at 16000.
    const uint32_t expected[] = {2000, 4000, 8000, 16000, 16000};
    for (uint32_t rto : expected) {
        // These start values differ from the ones expected below, so each round shows that the
        // timeout overwrites them. The credit goes back to 8 even from below zero, and the
        // threshold to the largest signed 32-bit value, which leaves the stream in slow start.
        s()->cwnd = -3;
        s()->maxWindow = 50;
        s()->ssThreshold = 9;
        s()->firstRttSample = 0;
        velto_stream_congestion_control_timeout(s());
        EXPECT_EQ(s()->rto, rto);
        EXPECT_EQ(s()->cwnd, 8.0);
        EXPECT_EQ(s()->maxWindow, 8.0);
        EXPECT_EQ(s()->ssThreshold, 2147483647u);
        EXPECT_EQ(s()->firstRttSample, 1);
    }
}

TEST_F(StreamReliability, AcknowledgmentsGrowTheCreditBySlowStartOrCongestionAvoidance)
{
    // In slow start an acknowledged segment adds 2 to the credit, one for the place it frees in
    // flight and one of growth, so three of them give 6. maxWindow stays at 8 because twice the 3
    // in flight is less.
    s()->flightSize = 3;
    s()->cwnd = 0;
    for (int i = 0; i < 3; i++) {
        velto_stream_congestion_control_handle_ack(s(), 100);
    }
    EXPECT_DOUBLE_EQ(s()->cwnd, 6.0);
    EXPECT_EQ(s()->flightSize, 0u);
    EXPECT_DOUBLE_EQ(s()->maxWindow, 8.0);

    // Past the threshold the growth is a fraction: with 4 in flight the credit gains 1 for the
    // freed place and a quarter on top, 1.25 in all.
    s()->ssThreshold = 2;
    s()->flightSize = 4;
    s()->cwnd = 0;
    velto_stream_congestion_control_handle_ack(s(), 100);
    EXPECT_DOUBLE_EQ(s()->cwnd, 1.25);
    EXPECT_DOUBLE_EQ(s()->maxWindow, 8.0);

    // Twice the 30 in flight exceeds 8, so maxWindow rises to 60. The count is taken before this
    // acknowledgment lowers it; 29 would give 58.
    s()->flightSize = 30;
    velto_stream_congestion_control_handle_ack(s(), 100);
    EXPECT_DOUBLE_EQ(s()->maxWindow, 60.0);
}

TEST_F(StreamReliability, LossSetsTheThresholdOncePerRecovery)
{
    struct Case {
        uint32_t flightSize;
        uint32_t ssThreshold;
        double maxWindow;
    };
    // The threshold becomes half the flight but at least 8, and maxWindow twice the threshold. 20
    // in flight gives 10 and 20; 10 in flight would give 5, which is raised to 8, and so 16.
    for (const Case& c : {Case{20, 10, 20.0}, Case{10, 8, 16.0}, Case{3, 8, 16.0}}) {
        velto_stream_congestion_control_init(s());
        s()->flightSize = c.flightSize;
        velto_stream_congestion_control_adjust_ssthreshold(s(), 42);
        EXPECT_EQ(s()->ssThreshold, c.ssThreshold);
        EXPECT_DOUBLE_EQ(s()->maxWindow, c.maxWindow);
        EXPECT_EQ(s()->cwnd, 8.0);
        // A second loss in the same recovery changes nothing.
        s()->flightSize = 100;
        // If this loss counted, the 100 in flight would move the threshold to 50.
        velto_stream_congestion_control_adjust_ssthreshold(s(), 43);
        EXPECT_EQ(s()->ssThreshold, c.ssThreshold);
        // Acking the recovery segment ends it.
        velto_stream_congestion_control_handle_ack(s(), 42);
        EXPECT_EQ(s()->inRecovery, 0);
    }
}

TEST_F(StreamReliability, OnePacketTakesEverySegmentThatFitsWhateverTheCredit)
{
    establishAsInitiator();
    Bytes data(4 * 256, 7);
    size_t written = 0;
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    ASSERT_EQ(written, data.size());
    // The credit is lowered after the write, because it also limits how much the writer may queue.
    s()->cwnd = 1;
    e.pump();
    // One packet with three segments: the credit falls to -2 and ET_DATA waits.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(s()->cwnd, -2.0);
    EXPECT_EQ(s()->flightSize, 3u);
    EXPECT_NE(velto_stream_next_event(s(), now), ET_DATA);
    // The writer is held back too.
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(written, 0u);

    // An owed ACK still carries the sendable segment while the credit is spent.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(1, {1, 2, 3}).bytes());
    EXPECT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_DOUBLE_EQ(s()->cwnd, -3.0);
}

TEST_F(StreamReliability, TwoMissingReportsResendASegmentOnce)
{
    establishAsInitiator();
    write(3 * 256);
    ASSERT_EQ(sent.size(), 1u);
    // Bytes 1 to 4 of a packet hold its timestamp; the peer's reports below echo values relative
    // to it.
    uint32_t dataTimestamp = readU32(sent[0].data() + 1);
    sent.clear();

    // Segments 2 and 3 arrived, 1 is missing, and the peer has seen a later packet.
    peerAck(3, 10000, dataTimestamp + 1, {{2, 1}});
    EXPECT_EQ(s()->flightSize, 1u);
    EXPECT_EQ(s()->ssThreshold, 2147483647u);
    EXPECT_TRUE(sentSegments().empty());

    peerAck(3, 10000, dataTimestamp + 1, {{2, 1}});
    // Only segment 1 was still in flight, so the threshold lands on its floor of 8.
    EXPECT_EQ(s()->ssThreshold, 8u);
    EXPECT_EQ(s()->inRecovery, 1);
    EXPECT_EQ(sentSegments(), std::vector<uint32_t>{1});
    sent.clear();

    // A report that does not cover the retransmission does not count.
    peerAck(3, 10000, dataTimestamp + 1, {{2, 1}});
    peerAck(3, 10000, dataTimestamp + 1, {{2, 1}});
    EXPECT_TRUE(sentSegments().empty());

    // This acknowledges everything up to 3, including the resent segment. With nothing left to
    // resend, recovery ends and the timer is switched off.
    peerAck(3, 10000, dataTimestamp + 2);
    EXPECT_EQ(s()->flightSize, 0u);
    EXPECT_EQ(s()->inRecovery, 0);
    EXPECT_EQ(s()->timeout.kind, VELTO_STREAM_STAMP_INFINITE);
}

TEST_F(StreamReliability, RetransmissionTimeoutResendsEverythingOutstanding)
{
    establishAsInitiator();
    write(5 * 256);
    // Nothing is acknowledged here, so all five segments stay outstanding and the timeout keeps
    // its initial 1000 ms: 999 ms stay quiet, 1001 ms do not.
    peerAck(0, 10000, 0);
    sent.clear();
    advance(999);
    EXPECT_TRUE(sentSegments().empty());
    advance(2);
    EXPECT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s()->rto, 2000u);
    sent.clear();
    advance(2001);
    EXPECT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s()->rto, 4000u);
}

TEST_F(StreamReliability, ShrinkingWindowMovesSegmentsBackInOrder)
{
    establishAsInitiator();
    write(6 * 256);
    ASSERT_EQ(s()->flightSize, 6u);
    // Moving segments out of flight gives no credit back, so the value must be the same after the
    // window shrinks.
    double credit = s()->cwnd;
    // The highest segment the peer allows is the acknowledged number plus the window, here 0 + 3 =
    // 3. Segments 4 to 6 lie beyond it and leave the flight.
    peerAck(0, 3, 0);
    EXPECT_EQ(s()->maxAdvertisedWindow, 3u);
    EXPECT_EQ(s()->flightSize, 3u);
    EXPECT_EQ(s()->sentListCount, 3u);
    EXPECT_EQ(s()->cwnd, credit);
    std::vector<uint32_t> unsent;
    // The list is circular with unsentList as its head, so the walk ends when it is back there.
    // The nodes are embedded in the segments, and subtracting the member's offset leads from a
    // node to its segment.
    for (velto_stream_list_node* n = s()->unsentList.next; n != &s()->unsentList; n = n->next) {
        unsent.push_back(reinterpret_cast<velto_stream_send_segment*>(
                             reinterpret_cast<char*>(n) - offsetof(velto_stream_send_segment, unsentNode))
                             ->seq);
    }
    EXPECT_EQ(unsent, (std::vector<uint32_t>{4, 5, 6}));

    // A stale packet (older timestamp) does not move the window back up.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, 0).ack(0, 10000, 0).bytes());
    EXPECT_EQ(s()->maxAdvertisedWindow, 3u);
}

// The peer takes back its whole window while the sender's credit is spent,
// then reopens it before the retransmission timer: the sender must carry on
// at once rather than wait for ever.
TEST_F(StreamReliability, ReopenedWindowAfterShrinkWithSpentCreditStillSends)
{
    establishAsInitiator();
    write(9 * 256);
    ASSERT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_LE(s()->cwnd, 0.0);
    sent.clear();

    peerAck(0, 0, 0);
    // With nothing in flight, no acknowledgment can bring credit back, so the reopened window
    // itself has to get the sender going.
    EXPECT_EQ(s()->flightSize, 0u);
    EXPECT_EQ(velto_stream_unsent_segments(s()), 9u);
    peerAck(0, 10000, 0);
    advance(100);
    ASSERT_FALSE(sentSegments().empty()) << "nothing sent after the window reopened";
    EXPECT_EQ(sentSegments().front(), 1u);

    // And the rest follows as the peer acknowledges.
    for (int round = 0; round < 10 && s()->flightSize + velto_stream_unsent_segments(s()) > 0; round++) {
        // xmitMaxAllocated less the unsent count is the highest segment sent so far: 9 numbered
        // with 6 unsent gives 3. The limit on rounds turns a stuck sender into a failure instead
        // of an endless loop.
        peerAck(s()->xmitMaxAllocated - velto_stream_unsent_segments(s()), 10000, s()->packetCounter);
        advance(10);
    }
    EXPECT_EQ(velto_stream_unsent_segments(s()), 0u);
    EXPECT_EQ(s()->flightSize, 0u);
}

TEST_F(StreamReliability, ClosedWindowIsProbedOnTheRetransmissionTimer)
{
    establishAsInitiator();
    write(256);
    peerAck(1, 0, s()->packetCounter);
    ASSERT_EQ(s()->maxAdvertisedWindow, 1u);
    sent.clear();

    // One segment beyond the closed window is taken, a second write takes nothing.
    Bytes data(512, 1);
    size_t written = 0;
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(written, 256u);
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(written, 0u);
    e.pump();
    EXPECT_TRUE(sentSegments().empty());
    // The window update that would reopen it is lost; the timer sends a probe.
    advance(s()->rto + 10);
    EXPECT_EQ(sentSegments(), std::vector<uint32_t>{2});
}

// A FIN queued with nothing outstanding behind a closed window: when the
// window update is lost the FIN must still go out as a probe.
TEST_F(StreamReliability, FinBehindClosedWindowIsProbed)
{
    establishAsInitiator();
    write(256);
    peerAck(1, 0, s()->packetCounter);
    // The timer is off because nothing is outstanding, so queueing the FIN has to lead to a
    // running timer, or no probe would follow.
    ASSERT_EQ(s()->timeout.kind, VELTO_STREAM_STAMP_INFINITE);
    sent.clear();
    ASSERT_EQ(velto_stream_close(s(), now), VELTO_STREAM_STATUS_OK);
    e.pump();
    EXPECT_TRUE(sentSegments(true).empty());
    advance(s()->rto + 10);
    EXPECT_EQ(sentSegments(true), std::vector<uint32_t>{2});
}

TEST_F(StreamReliability, ReceiveWindowBoundsAcceptedData)
{
    establishAsResponder();
    e.captureLog(true);
    uint32_t window = VELTO_STREAM_RECV_WINDOW;
    // The window holds 10000 segments, counted here from recvTop 0, so 10001 is the first number
    // outside it and 10000 the last one taken.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(window + 1, {1}).bytes());
    EXPECT_TRUE(logged("data outside of recv window 10001 data is dropped"));
    EXPECT_EQ(s()->recvMax, 0u);
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(window, {1}).bytes());
    // An accepted segment raises recvMax at once, while recvTop waits in front of the first gap,
    // here segment 1.
    EXPECT_EQ(s()->recvMax, window);
    EXPECT_EQ(s()->recvTop, 0u);
}

TEST_F(StreamReliability, DuplicatesOweAnAckAndOversizedSegmentsAreDropped)
{
    establishAsResponder();
    auto deliver = [&](uint32_t seq, size_t n) {
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(seq, Bytes(n, 3)).bytes());
    };
    deliver(1, 10);
    deliver(3, 10);
    sent.clear();
    // Already received above the window's bottom, and at or below recvTop.
    for (uint32_t seq : {3u, 1u, 0u}) {
        deliver(seq, 10);
        EXPECT_EQ(sent.size(), 1u) << seq;
        sent.clear();
    }
    EXPECT_EQ(s()->recvTop, 1u);
    EXPECT_EQ(s()->recvMax, 3u);
    // A segment holds at most 256 bytes, so 257 are dropped without an acknowledgment and the gap
    // at 2 stays open. Once 256 bytes fill it, recvTop moves past the waiting segment 3 as well.
    deliver(2, 257);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(s()->recvTop, 1u);
    deliver(2, 256);
    EXPECT_EQ(s()->recvTop, 3u);
}

TEST_F(StreamReliability, OverfullReceiverAdvertisesZeroNotAHugeWindow)
{
    establishAsResponder();
    // More unread segments than the window: the difference goes below zero.
    s()->recvMax = 9000;
    s()->recvTop = 10;
    s()->recvReadCount = 2000;
    Bytes packet(200);
    size_t n = velto_stream_create_packet(s(), now, packet.data(), packet.size(), ET_ACK);
    ASSERT_GT(n, 0u);
    // The buffer is cut to the built length so that its unused tail is not parsed as extensions.
    packet.resize(n);
    auto exts = parseExtensions(packet);
    ASSERT_EQ(exts[0].type, VELTO_STREAM_EXTENSION_ACK);
    // The window is the second 32-bit field of the ACK extension, after the acknowledged number. A
    // negative difference stored there unclamped would read as a window of about four billion
    // segments.
    EXPECT_EQ(readU32(exts[0].value.data() + 4), 0u);
}

TEST_F(StreamReliability, FailingReceiveAllocationClosesTheWindowUntilItRecovers)
{
    establishAsResponder();
    e.failRecvAllocation = true;
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(1, {1}).bytes());
    ASSERT_FALSE(sent.empty());
    auto exts = parseExtensions(sent.back());
    EXPECT_EQ(readU32(exts[0].value.data() + 4), 0u);
    // The allocation is tried again after 20 ms. The 45 ms below are long enough for failing
    // retries, which send nothing; the 25 ms after the recovery hold at least one retry, and its
    // success announces the open window without waiting for the peer.
    EXPECT_EQ(velto_stream_next_timeout(s()).value, now + 20);
    sent.clear();
    advance(45);
    EXPECT_TRUE(sent.empty());
    e.failRecvAllocation = false;
    advance(25);
    ASSERT_EQ(sent.size(), 1u);
    exts = parseExtensions(sent.back());
    EXPECT_GT(readU32(exts[0].value.data() + 4), 0u);
}

} // namespace
} // namespace velto::streamtest
