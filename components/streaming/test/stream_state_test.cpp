// Handshake, close, reset, the event protocol, reads and writes.

#include "stream_fixture.h"

#include <cstring>

namespace velto::streamtest {
namespace {

using StreamState = OneEngine;

// The events from index from onwards, which lets a test leave out what the handshake produced. The
// index must not exceed the number of events.
std::vector<velto_stream_next_event_type> tail(const std::vector<velto_stream_next_event_type>& events, size_t from)
{
    return {events.begin() + static_cast<long>(from), events.end()};
}

TEST_F(StreamState, SynIsRepeatedWithBackoffWithoutLimit)
{
    std::vector<uint32_t> times;
    uint32_t start = now;
    // Replaces the fixture's way of collecting packets: the SYNs are noted by their time since the
    // start, and nothing is answered.
    e.send = [&](const Bytes& p) {
        if (p[0] == VELTO_STREAM_FLAG_SYN) {
            times.push_back(now - start);
        }
    };
    velto_stream_set_initiator(s());
    velto_stream_open(s(), 1);
    e.pump();
    advance(64000);
    // The gaps are 1000, 2000, 4000, 8000 and 16000 ms and then stay at 16000: 31000 + 16000 =
    // 47000, then 63000. The state afterwards shows that the repetitions do not make the stream
    // give up.
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 1000, 3000, 7000, 15000, 31000, 47000, 63000}));
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_SYN_SENT);
}

TEST_F(StreamState, RepeatedSynIsIgnoredUntilAcceptedThenAnsweredAtOnce)
{
    velto_stream_set_responder_nonce(s(), peerNonce);
    // An empty handler leaves the stream waiting until the test itself accepts it below.
    e.onAccept = [] {};
    Bytes syn = PacketBuilder(VELTO_STREAM_FLAG_SYN, 0)
                    .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                    .ext(VELTO_STREAM_EXTENSION_NONCE_CAPABILITY, {})
                    .bytes();
    e.receive(syn);
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_WAIT_ACCEPT);
    e.receive(syn);
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_WAIT_ACCEPT);
    EXPECT_TRUE(sent.empty());

    // Accepting does not send by itself; the SYN-ACK goes out when the events are pumped.
    velto_stream_accept(s(), now);
    e.pump();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], VELTO_STREAM_FLAG_SYN_ACK);
    // Half of the first 1000 ms timeout has passed, so the second SYN-ACK can come only from the
    // repeated SYN.
    advance(500);
    EXPECT_EQ(sent.size(), 1u);
    e.receive(syn);
    EXPECT_EQ(sent.size(), 2u);
    // The backoff goes on from the repetition.
    advance(1999);
    EXPECT_EQ(sent.size(), 2u);
    advance(2);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(StreamState, CloseDuringTheHandshakeResetsThePeer)
{
    velto_stream_set_initiator(s());
    velto_stream_open(s(), 1);
    e.pump();
    sent.clear();
    // Taken after the SYN went out, so that the comparison below covers just the events caused by
    // the close.
    size_t from = e.events.size();
    ASSERT_EQ(velto_stream_close(s(), now), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ABORTED);
    e.pump();
    EXPECT_EQ(tail(e.events, from),
              (std::vector<velto_stream_next_event_type>{ET_RST, ET_APPLICATION_EVENT,
                                                         ET_CLOSED}));
    EXPECT_EQ(e.applicationEvents,
              std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_CLOSED});
    ASSERT_EQ(sent.size(), 1u);
    // A reset is five bytes: the flag byte 0x20 and four zero bytes.
    EXPECT_EQ(sent[0], (Bytes{0x20, 0, 0, 0, 0}));
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ABORTED_RST);
    // Once the reset is out, the state has moved on from ABORTED, and no second reset may be asked
    // for.
    EXPECT_FALSE(velto_stream_needs_rst(s()));
}

TEST_F(StreamState, CloseResultsByState)
{
    struct Case {
        velto_stream_state state;
        velto_stream_status result;
        velto_stream_state after;
    };
    // The rows form groups. Closing during the handshake aborts the stream; closing again while
    // the own FIN awaits its acknowledgment succeeds and changes nothing; once that FIN is
    // acknowledged, the answer is CLOSED. An idle stream has nothing to close, and an aborted one
    // reports the abort.
    const Case cases[] = {
        {VELTO_STREAM_STATE_IDLE, VELTO_STREAM_STATUS_INVALID_STATE, VELTO_STREAM_STATE_IDLE},
        {VELTO_STREAM_STATE_ABORTED, VELTO_STREAM_STATUS_ABORTED, VELTO_STREAM_STATE_ABORTED},
        {VELTO_STREAM_STATE_ABORTED_RST, VELTO_STREAM_STATUS_ABORTED, VELTO_STREAM_STATE_ABORTED_RST},
        {VELTO_STREAM_STATE_ACCEPT, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_ABORTED},
        {VELTO_STREAM_STATE_WAIT_ACCEPT, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_ABORTED},
        {VELTO_STREAM_STATE_SYN_RCVD, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_ABORTED},
        {VELTO_STREAM_STATE_FIN_WAIT_1, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_FIN_WAIT_1},
        {VELTO_STREAM_STATE_CLOSING, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_CLOSING},
        {VELTO_STREAM_STATE_LAST_ACK, VELTO_STREAM_STATUS_OK, VELTO_STREAM_STATE_LAST_ACK},
        {VELTO_STREAM_STATE_FIN_WAIT_2, VELTO_STREAM_STATUS_CLOSED, VELTO_STREAM_STATE_FIN_WAIT_2},
        {VELTO_STREAM_STATE_TIME_WAIT, VELTO_STREAM_STATUS_CLOSED, VELTO_STREAM_STATE_TIME_WAIT},
        {VELTO_STREAM_STATE_CLOSED, VELTO_STREAM_STATUS_CLOSED, VELTO_STREAM_STATE_CLOSED},
    };
    for (const Case& c : cases) {
        // The state is set directly on one shared stream, so the rows do not depend on a real
        // connection or on each other.
        s()->state = c.state;
        EXPECT_EQ(velto_stream_close(s(), now), c.result) << velto_stream_state_as_string(c.state);
        EXPECT_EQ(s()->state, c.after) << velto_stream_state_as_string(c.state);
        // A FIN queued by one of these calls would be sent in a state that has no place for it, or
        // a second time.
        EXPECT_FALSE(s()->finSegment.queued);
    }
}

TEST_F(StreamState, CloseWithDataOutstandingQueuesTheFinWhenTheLastSegmentIsAcked)
{
    establishAsInitiator();
    // 300 bytes become segments of 256 and 44 bytes, numbered 1 and 2, so the FIN will be number
    // 3.
    write(300);
    ASSERT_EQ(sentSegments(), (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(velto_stream_close(s(), now), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_FIN_WAIT_1);
    EXPECT_FALSE(s()->finSegment.queued);
    size_t written = 0;
    // The write side ends with the close call, although the FIN is not even queued yet.
    EXPECT_EQ(velto_stream_write_buffer(s(), now, "x", 1, &written), VELTO_STREAM_STATUS_CLOSED);
    sent.clear();

    // Segment 2 is still outstanding after this, so the FIN has to wait for the next
    // acknowledgment.
    peerAck(1, 10000, s()->packetCounter);
    EXPECT_FALSE(s()->finSegment.queued);
    peerAck(2, 10000, s()->packetCounter);
    EXPECT_TRUE(s()->finSegment.queued);
    EXPECT_EQ(sentSegments(true), std::vector<uint32_t>{3});

    e.applicationEvents.clear();
    peerAck(3, 10000, s()->packetCounter);
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_FIN_WAIT_2);
    EXPECT_NE(std::find(e.applicationEvents.begin(), e.applicationEvents.end(),
                        APPLICATION_EVENT_TYPE_WRITE_CLOSED),
              e.applicationEvents.end());
    // With the FIN acknowledged, nothing is left to resend. The stream now waits for the peer's
    // FIN without a timer and without an event of its own.
    EXPECT_EQ(s()->timeout.kind, VELTO_STREAM_STAMP_INFINITE);
    EXPECT_EQ(velto_stream_next_event(s(), now), ET_NOTHING);
}

TEST_F(StreamState, FinAheadOfMissingDataClosesReadingOnlyAfterTheData)
{
    establishAsResponder();
    // Segment 2 and the FIN numbered 3 arrive while segment 1 is missing. The state follows the
    // FIN at once, but the reader must not be told of an end before it has the data in front of
    // it.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                  .ack(0, 10000, 0)
                  .data(2, {'b'})
                  .u32(VELTO_STREAM_EXTENSION_FIN, 3)
                  .bytes());
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_CLOSE_WAIT);
    uint8_t buffer[16];
    // The start value is not zero, so the check below proves that the call writes the count even
    // when there is nothing to read.
    size_t n = 99;
    // OK with zero bytes means nothing yet, in contrast to EOF, which means nothing more.
    EXPECT_EQ(velto_stream_read_buffer(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(velto_stream_has_data(s()));

    e.applicationEvents.clear();
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(1, {'a'}).bytes());
    // The event comes as soon as the gap is filled, even though the two bytes are still unread; a
    // reader has to drain the stream before it treats it as ended.
    EXPECT_NE(std::find(e.applicationEvents.begin(), e.applicationEvents.end(),
                        APPLICATION_EVENT_TYPE_READ_CLOSED),
              e.applicationEvents.end());
    EXPECT_TRUE(velto_stream_has_data(s()));
    EXPECT_EQ(velto_stream_read_buffer(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "ab");
    // The end of the stream is not used up by reading it; a second read reports it again.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(velto_stream_read_buffer(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_EOF);
        EXPECT_EQ(n, 0u);
    }
}

TEST_F(StreamState, ReadOnceTakesOneSegmentAndPartialReadsKeepTheRest)
{
    establishAsResponder();
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                  .ack(0, 10000, 0)
                  .data(1, {'a', 'b', 'c'})
                  .data(2, {'d', 'e'})
                  .bytes());
    uint8_t buffer[16];
    size_t n = 0;
    // Two of the three bytes are taken, and the rest of segment 1 stays at the front for the next
    // read.
    ASSERT_EQ(velto_stream_read_buffer(s(), buffer, 2, &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "ab");
    // The buffer has room for everything, yet this call stops at the segment's end and returns "c"
    // and not "cde". velto_stream_read_buffer goes on across segments, as the read of "ab" in the
    // test before shows.
    ASSERT_EQ(velto_stream_read_buffer_once(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "c");
    ASSERT_EQ(velto_stream_read_buffer(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "de");
    // An empty stream is no error here either: the status is OK and the count zero.
    ASSERT_EQ(velto_stream_read_buffer_once(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(StreamState, ResetEndsTheStreamExceptWhenOnlyTheFinIsOutstanding)
{
    establishAsInitiator();
    e.applicationEvents.clear();
    // No close was asked for on this side, so the reset aborts the stream and the application
    // hears of it as CLOSED, without separate events for reading and writing.
    e.receive(Bytes{0x20, 0, 0, 0, 0});
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ABORTED_RST);
    EXPECT_EQ(e.applicationEvents,
              std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_CLOSED});
    uint8_t buffer[4];
    size_t n = 7;
    EXPECT_EQ(velto_stream_read_buffer(s(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_ABORTED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(velto_stream_write_buffer(s(), now, buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_ABORTED);
    EXPECT_EQ(velto_stream_close(s(), now), VELTO_STREAM_STATUS_ABORTED);
    // A reset is not answered with another one, or two ends could keep resetting each other.
    EXPECT_FALSE(velto_stream_needs_rst(s()));
    EXPECT_EQ(velto_stream_next_event(s(), now), ET_CLOSED);
}

TEST_F(StreamState, ResetInLastAckWithOnlyTheFinOutstandingIsAnOrderlyClose)
{
    // Both runs bring the stream to LAST_ACK and then deliver the same reset; they differ in
    // whether written data is still unacknowledged.
    for (bool dataOutstanding : {false, true}) {
        // A new endpoint for each run, because a stream that has been closed or aborted cannot go
        // through the handshake again.
        Endpoint peer("p", &now);
        Endpoint& x = peer;
        std::vector<Bytes> out;
        x.send = [&](const Bytes& p) { out.push_back(p); };
        velto_stream_set_initiator(x.stream());
        velto_stream_open(x.stream(), 1);
        x.pump();
        Bytes nonce(peerNonce, peerNonce + 8);
        x.receive(PacketBuilder(VELTO_STREAM_FLAG_SYN_ACK, 0)
                      .ack(0, 10000, 0)
                      .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                      .ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, {1, 0, 1, 0})
                      .ext(VELTO_STREAM_EXTENSION_NONCE, nonce)
                      .bytes());
        // The peer's FIN comes first and is number 1, as the peer sent no data. That makes the
        // later close on this side lead to LAST_ACK.
        x.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, 1).ack(0, 10000, 0).u32(VELTO_STREAM_EXTENSION_FIN, 1).bytes());
        ASSERT_EQ(x.stream()->state, VELTO_STREAM_STATE_CLOSE_WAIT);
        if (dataOutstanding) {
            // The four bytes are never acknowledged, so they are still outstanding when the reset
            // arrives.
            size_t written = 0;
            velto_stream_write_buffer(x.stream(), x.now(), "data", 4, &written);
        }
        velto_stream_close(x.stream(), x.now());
        x.pump();
        ASSERT_EQ(x.stream()->state, VELTO_STREAM_STATE_LAST_ACK);
        x.applicationEvents.clear();
        x.receive(Bytes{0x20, 0, 0, 0, 0});
        // A reset while data is unacknowledged may mean that the data was lost, so it counts as an
        // abort.
        if (dataOutstanding) {
            EXPECT_EQ(x.stream()->state, VELTO_STREAM_STATE_ABORTED_RST);
            EXPECT_EQ(x.applicationEvents,
                      std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_CLOSED});
        } else {
            // With only the FIN outstanding, the peer has acknowledged all the data and finished
            // its own side. The reset then stands in for the last acknowledgment, and the
            // application sees the same two events as after a normal close.
            EXPECT_TRUE(x.stream()->finSegment.queued);
            EXPECT_EQ(x.stream()->state, VELTO_STREAM_STATE_CLOSED);
            EXPECT_EQ(x.applicationEvents, (std::vector<velto_stream_application_event_type>{
                                               APPLICATION_EVENT_TYPE_WRITE_CLOSED,
                                               APPLICATION_EVENT_TYPE_CLOSED}));
        }
    }
}

TEST_F(StreamState, BothSidesCloseInOrderWithoutDelay)
{
    Simulation sim;
    ASSERT_TRUE(sim.connect());
    // Events of the handshake are dropped so that the lists compared at the end hold just what
    // follows.
    sim.a.applicationEvents.clear();
    sim.b.applicationEvents.clear();
    velto_stream_close(sim.a.stream(), sim.now);
    sim.a.pump();
    ASSERT_TRUE(sim.runUntil([&] { return sim.b.stream()->state == VELTO_STREAM_STATE_CLOSE_WAIT; }, 10000));
    // Waiting for a to have its FIN acknowledged before b closes keeps the two closes apart;
    // otherwise they could cross and take the path through CLOSING.
    ASSERT_TRUE(sim.runUntil([&] { return sim.a.stream()->state == VELTO_STREAM_STATE_FIN_WAIT_2; }, 10000));
    velto_stream_close(sim.b.stream(), sim.now);
    sim.b.pump();
    uint32_t finSentAt = sim.now;
    ASSERT_TRUE(sim.runUntil([&] { return sim.a.stream()->state == VELTO_STREAM_STATE_CLOSED; }, 10000));
    // TIME_WAIT has no waiting period: closed as the FIN arrives, one link latency later.
    EXPECT_LE(sim.now - finSentAt, 20u);
    ASSERT_TRUE(sim.runUntil([&] { return sim.b.stream()->state == VELTO_STREAM_STATE_CLOSED; }, 10000));
    // Closing first, a sees its write side end before its read side; for b below it is the other
    // way round. CLOSED is the last event on both.
    EXPECT_EQ(sim.a.applicationEvents,
              (std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_DATA_WRITE,
                                                                APPLICATION_EVENT_TYPE_WRITE_CLOSED,
                                                                APPLICATION_EVENT_TYPE_DATA_READY,
                                                                APPLICATION_EVENT_TYPE_READ_CLOSED,
                                                                APPLICATION_EVENT_TYPE_CLOSED}));
    EXPECT_EQ(sim.b.applicationEvents,
              (std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_DATA_READY,
                                                                APPLICATION_EVENT_TYPE_READ_CLOSED,
                                                                APPLICATION_EVENT_TYPE_DATA_WRITE,
                                                                APPLICATION_EVENT_TYPE_WRITE_CLOSED,
                                                                APPLICATION_EVENT_TYPE_CLOSED}));
}

TEST_F(StreamState, LostLastAckIsResolvedByTheResetOfTheReleasedPeer)
{
    Simulation sim;
    ASSERT_TRUE(sim.connect());
    velto_stream_close(sim.a.stream(), sim.now);
    sim.a.pump();
    ASSERT_TRUE(sim.runUntil([&] { return sim.a.stream()->state == VELTO_STREAM_STATE_FIN_WAIT_2; }, 10000));
    // Every ACK from a is lost from now on.
    sim.dropFilter = [](const Endpoint& from, const Bytes& p) { return from.name() == "a" && p[0] == 0x10; };
    velto_stream_close(sim.b.stream(), sim.now);
    sim.b.pump();
    ASSERT_TRUE(sim.runUntil([&] { return sim.a.stream()->state == VELTO_STREAM_STATE_CLOSED; }, 10000));
    // The condition is never true, so this simply lets 3000 ms pass, during which b's FIN stays
    // unacknowledged.
    sim.runUntil([] { return false; }, 3000);
    EXPECT_EQ(sim.b.stream()->state, VELTO_STREAM_STATE_LAST_ACK);
    // The owner of a lets its finished stream go; b's next FIN gets a reset.
    sim.a.release();
    // b has nothing but its FIN outstanding, so the reset closes it in order and does not abort
    // it. The limit of 30000 ms leaves room for a retransmission wait that has grown to as much as
    // 16000 ms.
    ASSERT_TRUE(sim.runUntil([&] { return sim.b.stream()->state == VELTO_STREAM_STATE_CLOSED; }, 30000));
}

TEST_F(StreamState, FailingSendAllocationHoldsTheWriterUntilItRecovers)
{
    establishAsInitiator();
    e.failSendAllocation = true;
    write(256); // takes the spare segment; the next spare cannot be made
    size_t written = 0;
    // Running out of segments is not an error for the writer: the status is OK and nothing is
    // taken, just as with a spent credit.
    ASSERT_EQ(velto_stream_write_buffer(s(), now, "more", 4, &written), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(written, 0u);
    e.pump();
    // A set stamp is the time of the next attempt to allocate; without it nothing would wake the
    // stream once memory is there again.
    EXPECT_EQ(s()->sendSegmentAllocationStamp.kind, VELTO_STREAM_STAMP_AT);
    e.applicationEvents.clear();
    e.failSendAllocation = false;
    advance(25);
    // The writer got zero before and has no other sign that it may go on, so the event has to come
    // from the successful retry.
    EXPECT_NE(std::find(e.applicationEvents.begin(), e.applicationEvents.end(),
                        APPLICATION_EVENT_TYPE_DATA_WRITE),
              e.applicationEvents.end());
    ASSERT_EQ(velto_stream_write_buffer(s(), now, "more", 4, &written), VELTO_STREAM_STATUS_OK);
    EXPECT_EQ(written, 4u);
}

TEST_F(StreamState, PeersWithoutNonceProtectionStillConnect)
{
    Simulation sim;
    // Only a is told to do without nonces; b has to learn it from the handshake, which the check
    // on b below confirms.
    sim.a.stream()->noNonce = 1;
    std::vector<Bytes> packets;
    // The filter serves as a tap here: it copies the packets of both sides and drops none.
    sim.dropFilter = [&](const Endpoint&, const Bytes& p) {
        packets.push_back(p);
        return false;
    };
    ASSERT_TRUE(sim.connect());
    EXPECT_EQ(sim.b.stream()->noNonce, 1);
    for (const Bytes& p : packets) {
        for (const auto& ext : parseExtensions(p)) {
            // The nonce extensions have the highest type numbers, from
            // VELTO_STREAM_EXTENSION_NONCE upwards, so one comparison covers them all.
            EXPECT_LT(ext.type, VELTO_STREAM_EXTENSION_NONCE) << "nonce extension with nonces off";
        }
    }
}

TEST_F(StreamState, DestroyGivesEverySegmentBack)
{
    Simulation sim;
    ASSERT_TRUE(sim.connect());
    sim.a.startBulk(100000, 1, 2, false);
    sim.b.startBulk(100000, 2, 1, false);
    // a keeps what it receives unread and nothing it sends arrives: segments
    // stay in every list of both engines.
    sim.a.readPaused = true;
    sim.dropFilter = [](const Endpoint& from, const Bytes&) { return from.name() == "a"; };
    sim.a.pump();
    sim.b.pump();
    sim.runUntil([&] { return sim.now > 3000; }, 5000);
    // More than one is asked for because a single live segment could be just the spare that a
    // stream holds ready for the next write.
    EXPECT_GT(sim.a.liveSendSegments, 1);
    EXPECT_GT(sim.a.liveRecvSegments, 1);
    EXPECT_GT(sim.b.liveSendSegments, 1);
    // The engines are released while the counters in a and b can still be read; both kinds of
    // segment must then be at zero.
    sim.a.release();
    sim.b.release();
    EXPECT_EQ(sim.a.liveSendSegments + sim.a.liveRecvSegments, 0);
    EXPECT_EQ(sim.b.liveSendSegments + sim.b.liveRecvSegments, 0);
}

TEST_F(StreamState, StampsCompareAndCount)
{
    const velto_stream_stamp nowStamp{VELTO_STREAM_STAMP_NOW, 0};
    const velto_stream_stamp inf = velto_stream_stamp_infinite();
    // This time lies 16 ms before the 32-bit clock wraps and late lies 16 ms after it. Compared by
    // their difference of 32, early comes first, although it is the larger number.
    const velto_stream_stamp early{VELTO_STREAM_STAMP_AT, 0xfffffff0u};
    const velto_stream_stamp late{VELTO_STREAM_STAMP_AT, 0x10u}; // after the wrap
    struct Case {
        velto_stream_stamp a, b;
        bool less;
    };
    // NOW counts as before itself while a time does not, so the comparison is no strict ordering.
    // NOW also comes before INFINITE, and a set time is not before NOW.
    for (const Case& c : {Case{inf, nowStamp, false}, Case{nowStamp, inf, true}, Case{nowStamp, nowStamp, true},
                          Case{early, inf, true}, Case{early, nowStamp, false}, Case{early, late, true},
                          Case{late, early, false}, Case{early, early, false}}) {
        EXPECT_EQ(velto_stream_stamp_less(c.a, c.b), c.less);
    }
    EXPECT_EQ(velto_stream_stamp_ms_until(nowStamp, now), 0);
    EXPECT_EQ(velto_stream_stamp_ms_until(inf, now), 2147483647);
    // A time already past gives a negative count, so callers can see how far overdue it is;
    // INFINITE gives the largest signed 32-bit value.
    EXPECT_EQ(velto_stream_stamp_ms_until(velto_stream_stamp{VELTO_STREAM_STAMP_AT, now - 30}, now), -30);
    EXPECT_STREQ(velto_stream_stamp_as_string(inf), "INFINITE");
    EXPECT_STREQ(velto_stream_stamp_as_string(nowStamp), "NOW");
    EXPECT_STREQ(velto_stream_stamp_as_string(late), "16");
}

TEST_F(StreamState, NamesOfStatesAndEvents)
{
    EXPECT_STREQ(velto_stream_state_as_string(VELTO_STREAM_STATE_ABORTED_RST), "ABORTED_RST");
    // Numbers outside the enumeration get a fixed text instead of a null pointer, so the result
    // can go straight into a log line. The same holds for the three other functions below, each
    // with its own text.
    EXPECT_STREQ(velto_stream_state_as_string(static_cast<velto_stream_state>(15)), "w???");
    EXPECT_STREQ(velto_stream_next_event_as_string(ET_CLOSED), "CLOSED");
    EXPECT_STREQ(velto_stream_next_event_as_string(static_cast<velto_stream_next_event_type>(12)), "Not here");
    EXPECT_STREQ(velto_stream_application_event_as_string(static_cast<velto_stream_application_event_type>(6)),
                 "APPLICATION_EVENT_TYPE_UNKNOWN");
    EXPECT_STREQ(velto_stream_module_event_as_string(VELTO_STREAM_MODULE_EVENT_ACCEPTED), "ACCEPTED");
    EXPECT_STREQ(velto_stream_module_event_as_string(static_cast<velto_stream_module_event>(5)),
                 "We should never reach this code");
    e.captureLog(true);
    // The dump goes to the log line by line. On this stream, which has not been opened, it shows
    // the initial timeout of 1000 ms.
    velto_stream_dump_state(s());
    EXPECT_TRUE(logged("  rto 1000"));
    EXPECT_TRUE(logged("  finSent 0"));
}

} // namespace
} // namespace velto::streamtest
