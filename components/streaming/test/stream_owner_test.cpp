// The owner's loop as a driver with a real timer sees it: the wake-up it is
// told to arm, and the one packet it may hold at a time.

#include "stream_fixture.h"

namespace velto::streamtest {
namespace {

class StreamOwner : public OneEngine {
protected:
    // The SYN has gone at now and the engine waits for its retransmission
    // deadline, one second on; the endpoint has armed its timer for it.
    uint32_t openAndWait()
    {
        velto_stream_set_initiator(s());
        velto_stream_open(s(), 1);
        e.pump();
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_TRUE(e.timerArmed());
        return e.timerAt();
    }
};

TEST_F(StreamOwner, TheWakeUpWaitsTwoMillisecondsPastTheDeadlineAndFiresAtOnceWhenItHasPassed)
{
    const uint32_t deadline = openAndWait();
    EXPECT_EQ(deadline, now + 1000);
    struct Case {
        int32_t msBeforeDeadline;
        uint32_t delayMs;
        uint32_t pastCount;
    };
    const Case cases[] = {{1000, 1002, 0}, {1, 3, 0}, {0, 2, 0}, {-1, 1, 1}, {-2, 0, 2}, {-500, 0, 3}, {10, 12, 0}};
    for (const Case& c : cases) {
        velto_stream_timer_fired(s());
        velto_stream_wake wake = velto_stream_next_wake(s(), deadline - c.msBeforeDeadline);
        ASSERT_EQ(wake.kind, VELTO_STREAM_WAKE_ARM) << c.msBeforeDeadline;
        EXPECT_EQ(wake.at, deadline);
        EXPECT_EQ(wake.delayMs, c.delayMs) << c.msBeforeDeadline;
        EXPECT_EQ(wake.pastCount, c.pastCount) << c.msBeforeDeadline;
    }
    // Armed: the same deadline again leaves the timer as it is.
    EXPECT_EQ(velto_stream_next_wake(s(), deadline - 5).kind, VELTO_STREAM_WAKE_NONE);
}

TEST_F(StreamOwner, ADeadlineFoundPastOverAThousandTimesInARowWaitsTheFallback)
{
    const uint32_t deadline = openAndWait();
    for (uint32_t i = 1; i <= VELTO_STREAM_WAKE_PAST_LIMIT; i++) {
        velto_stream_timer_fired(s());
        velto_stream_wake wake = velto_stream_next_wake(s(), deadline + 1);
        ASSERT_EQ(wake.pastCount, i);
        ASSERT_EQ(wake.delayMs, 1u);
    }
    velto_stream_timer_fired(s());
    velto_stream_wake wake = velto_stream_next_wake(s(), deadline + 1);
    EXPECT_EQ(wake.pastCount, VELTO_STREAM_WAKE_PAST_LIMIT + 1);
    EXPECT_EQ(wake.delayMs, static_cast<uint32_t>(VELTO_STREAM_WAKE_FALLBACK_MS + VELTO_STREAM_WAKE_SLACK_MS));
    // One reading ahead of the deadline starts the count again.
    velto_stream_timer_fired(s());
    wake = velto_stream_next_wake(s(), deadline - 10);
    EXPECT_EQ(wake.pastCount, 0u);
    EXPECT_EQ(wake.delayMs, 12u);
}

TEST_F(StreamOwner, APacketTheOwnerHoldsBlocksTheNextUntilItIsSent)
{
    establishAsInitiator();
    Bytes data(3 * 458, 0x5a);
    size_t written = 0;
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    uint8_t buffer[600];
    velto_stream_action first = velto_stream_next_action(s(), now, buffer, sizeof(buffer));
    ASSERT_EQ(first.type, VELTO_STREAM_ACTION_SEND);
    EXPECT_EQ(first.event, ET_DATA);
    // Held: the next packet waits, and so does the timer.
    velto_stream_action held = velto_stream_next_action(s(), now, buffer, sizeof(buffer));
    EXPECT_EQ(held.type, VELTO_STREAM_ACTION_NONE);
    EXPECT_EQ(held.event, ET_DATA);
    EXPECT_EQ(velto_stream_next_wake(s(), now).kind, VELTO_STREAM_WAKE_NONE);
    velto_stream_packet_sent(s());
    velto_stream_action next = velto_stream_next_action(s(), now, buffer, sizeof(buffer));
    EXPECT_EQ(next.type, VELTO_STREAM_ACTION_SEND);
    EXPECT_EQ(next.event, ET_DATA);
}

TEST_F(StreamOwner, AClosedStreamCancelsTheTimer)
{
    openAndWait();
    e.receive(Bytes{0x20, 0, 0, 0, 0});
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ABORTED_RST);
    EXPECT_FALSE(e.timerArmed());
    EXPECT_EQ(velto_stream_next_wake(s(), now).kind, VELTO_STREAM_WAKE_CANCEL);
}

TEST_F(StreamOwner, WithACallbackSetTheApplicationEventsGoToItAndNotToTheLoop)
{
    std::vector<velto_stream_application_event_type> received;
    EXPECT_EQ(velto_stream_set_application_event_callback(
                  s(),
                  [](velto_stream_application_event_type type, void* userData) {
                      static_cast<std::vector<velto_stream_application_event_type>*>(userData)->push_back(type);
                  },
                  &received),
              0);
    establishAsInitiator();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), APPLICATION_EVENT_TYPE_OPENED);
    EXPECT_TRUE(e.applicationEvents.empty());
    // A reset from the peer: CLOSED reaches the callback too.
    e.receive(Bytes{0x20, 0, 0, 0, 0});
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ABORTED_RST);
    EXPECT_EQ(received.back(), APPLICATION_EVENT_TYPE_CLOSED);
    EXPECT_TRUE(e.applicationEvents.empty());
}

// Without a callback the step stops at the first application event: the
// packets owed before it still come out, the events wait in order, and the
// callback set later gets them all, lowest first.
TEST_F(StreamOwner, WithoutACallbackTheEventsWaitForOne)
{
    ASSERT_EQ(velto_stream_set_application_event_callback(s(), nullptr, nullptr), 0);
    establishAsInitiator();
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(1, {1, 2, 3}).bytes());
    ASSERT_EQ(sent.size(), 1u) << "the acknowledgment of the data leaves";
    EXPECT_EQ(sent[0][0], VELTO_STREAM_FLAG_ACK);
    EXPECT_TRUE(e.applicationEvents.empty());
    uint8_t buffer[600];
    velto_stream_action stuck = velto_stream_next_action(s(), now, buffer, sizeof(buffer));
    EXPECT_EQ(stuck.type, VELTO_STREAM_ACTION_NONE);
    EXPECT_EQ(stuck.event, ET_APPLICATION_EVENT);
    EXPECT_EQ(velto_stream_next_wake(s(), now).kind, VELTO_STREAM_WAKE_NONE);

    struct Seen {
        std::vector<velto_stream_application_event_type> types;
        Bytes read;
        velto_stream* stream;
    } seen{{}, {}, s()};
    velto_stream_set_application_event_callback(
        s(),
        [](velto_stream_application_event_type type, void* userData) {
            auto* seen = static_cast<Seen*>(userData);
            seen->types.push_back(type);
            // Reading from inside the callback, as the device's streams do.
            uint8_t data[16];
            size_t n = 0;
            if (type == APPLICATION_EVENT_TYPE_DATA_READY &&
                velto_stream_read_buffer(seen->stream, data, sizeof(data), &n) == VELTO_STREAM_STATUS_OK) {
                seen->read.insert(seen->read.end(), data, data + n);
            }
        },
        &seen);
    velto_stream_action after = velto_stream_next_action(s(), now, buffer, sizeof(buffer));
    EXPECT_NE(after.event, ET_APPLICATION_EVENT);
    EXPECT_EQ(seen.types, (std::vector<velto_stream_application_event_type>{APPLICATION_EVENT_TYPE_OPENED,
                                                                             APPLICATION_EVENT_TYPE_DATA_READY}));
    EXPECT_EQ(seen.read, (Bytes{1, 2, 3}));
    EXPECT_EQ(s()->applicationEvents, 0);
}

} // namespace
} // namespace velto::streamtest
