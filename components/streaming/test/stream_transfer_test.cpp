// Two engines over a lossy, duplicating, reordering in-memory link, in
// virtual time.

#include "stream_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::streamtest {
namespace {

constexpr uint64_t TEN_MIB = 10ull * 1024 * 1024;


// The owner drops a stream once it is closed and read to the end, as the
// stream objects do; later packets for it are then answered with resets.
void releaseWhenClosed(Endpoint& e, velto_stream_state* finalState)
{
    e.onEvent = [&e, finalState](velto_stream_application_event_type type) {
        if (type == APPLICATION_EVENT_TYPE_CLOSED && e.readEof) {
            *finalState = e.stream()->state;
            e.release();
        }
    };
}

struct TransferCase {
    const char* name;
    double loss;
    double duplicate;
    uint32_t seed;
    uint16_t offeredSegmentSize;  // 0: the engine's default on both sides
    size_t receiveBatch = 1;      // datagrams handed over before the engine runs its events
};

class StreamTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(StreamTransfer, TenMebibytesEachWayArriveIntactAndInOrder)
{
    const TransferCase& c = GetParam();
    LinkModel model;
    model.loss = c.loss;
    model.duplicate = c.duplicate;
    model.seed = c.seed;
    model.receiveBatch = c.receiveBatch;
    Simulation sim(model);
    if (c.offeredSegmentSize != 0) {
        for (Endpoint* e : {&sim.a, &sim.b}) {
            velto_stream_set_segment_sizes(e->stream(), c.offeredSegmentSize, c.offeredSegmentSize);
        }
    }
    ASSERT_TRUE(sim.connect(4242));
    EXPECT_EQ(velto_stream_get_content_type(sim.b.stream()), 4242u);
    const uint16_t segmentSize = c.offeredSegmentSize != 0 ? c.offeredSegmentSize : VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    for (Endpoint* e : {&sim.a, &sim.b}) {
        EXPECT_EQ(e->stream()->maxSendSegmentSize, segmentSize);
        EXPECT_EQ(e->stream()->maxRecvSegmentSize, segmentSize);
    }

    velto_stream_state finalA = VELTO_STREAM_STATE_IDLE;
    velto_stream_state finalB = VELTO_STREAM_STATE_IDLE;
    releaseWhenClosed(sim.a, &finalA);
    releaseWhenClosed(sim.b, &finalB);
    sim.a.startBulk(TEN_MIB, 1, 2, true);
    sim.b.startBulk(TEN_MIB, 2, 1, true);
    sim.a.pump();
    sim.b.pump();

    bool done = sim.runUntil([&] { return sim.a.gone() && sim.b.gone(); }, 3600 * 1000);
    ASSERT_TRUE(done) << "a: state " << velto_stream_state_as_string(sim.a.stream()->state) << " written "
                      << sim.a.bytesWritten << " read " << sim.a.bytesRead << "; b: state "
                      << velto_stream_state_as_string(sim.b.stream()->state) << " written " << sim.b.bytesWritten
                      << " read " << sim.b.bytesRead << "; virtual ms " << sim.now;
    EXPECT_EQ(sim.a.bytesRead, TEN_MIB);
    EXPECT_EQ(sim.b.bytesRead, TEN_MIB);
    EXPECT_FALSE(sim.a.readCorrupt);
    EXPECT_FALSE(sim.b.readCorrupt);
    EXPECT_TRUE(sim.a.readEof);
    EXPECT_TRUE(sim.b.readEof);
    // An orderly close on both sides, never a reset.
    EXPECT_EQ(finalA, VELTO_STREAM_STATE_CLOSED);
    EXPECT_EQ(finalB, VELTO_STREAM_STATE_CLOSED);
    EXPECT_EQ(sim.a.liveSendSegments + sim.a.liveRecvSegments, 0);
    EXPECT_EQ(sim.b.liveSendSegments + sim.b.liveRecvSegments, 0);
    RecordProperty("virtual_ms", static_cast<int>(sim.now));
    RecordProperty("dropped", static_cast<int>(sim.dropped));
    if (c.loss > 0) {
        EXPECT_GT(sim.dropped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, StreamTransfer,
                         ::testing::Values(TransferCase{"no_loss", 0.0, 0.0, 11, 0},
                                           TransferCase{"one_percent_loss", 0.01, 0.01, 12, 0},
                                           TransferCase{"one_percent_loss_other_seed", 0.01, 0.01, 21, 0},
                                           TransferCase{"five_percent_loss", 0.05, 0.02, 13, 0},
                                           TransferCase{"five_percent_loss_other_seed", 0.05, 0.02, 23, 0},
                                           TransferCase{"offered_segments_no_loss", 0.0, 0.0, 31,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE},
                                           TransferCase{"offered_segments_one_percent_loss", 0.01, 0.01, 32,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE},
                                           TransferCase{"offered_segments_five_percent_loss", 0.05, 0.02, 33,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE},
                                           // As our receive paths hand datagrams over in batches.
                                           TransferCase{"batched_no_loss", 0.0, 0.0, 41,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE, 32},
                                           TransferCase{"batched_one_percent_loss", 0.01, 0.01, 42,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE, 32},
                                           TransferCase{"batched_five_percent_loss", 0.05, 0.02, 43,
                                                        VELTO_STREAM_OFFERED_SEGMENT_SIZE, 32}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// Senders hand the datagrams of one turn to the kernel together, so a full
// socket buffer or a busy link loses a whole batch at once: every 2000th
// packet of each side starts a run of 32 that never arrives, data packets
// and acknowledgments alike, while both directions carry data. A side that
// is backing off sends little, so a run can span several retransmission
// timeouts: a blackout both ways, from which both must recover.
TEST(StreamTransferScenario, LosingWholeBatchesOfPacketsBothWaysDeliversEverything)
{
    constexpr uint64_t kRunEvery = 2000;
    constexpr uint64_t kRunLength = 32;
    LinkModel model;
    model.seed = 17;
    model.receiveBatch = kRunLength;
    Simulation sim(model);
    for (Endpoint* e : {&sim.a, &sim.b}) {
        velto_stream_set_segment_sizes(e->stream(), VELTO_STREAM_OFFERED_SEGMENT_SIZE,
                                       VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    }
    ASSERT_TRUE(sim.connect());
    uint64_t packets[2] = {0, 0};
    uint64_t lost[2] = {0, 0};
    sim.dropFilter = [&](const Endpoint& from, const Bytes&) {
        int side = from.name() == "a" ? 0 : 1;
        uint64_t n = packets[side]++;
        bool drop = n >= kRunEvery && n % kRunEvery < kRunLength;
        lost[side] += drop ? 1 : 0;
        return drop;
    };
    const uint64_t total = 4ull * 1024 * 1024;
    sim.a.startBulk(total, 1, 2, true);
    sim.b.startBulk(total, 2, 1, true);
    sim.a.pump();
    sim.b.pump();
    bool done = sim.runUntil([&] { return sim.a.readEof && sim.b.readEof; }, 3600 * 1000);
    ASSERT_TRUE(done) << "a read " << sim.a.bytesRead << ", b read " << sim.b.bytesRead << " of " << total;
    for (Endpoint* e : {&sim.a, &sim.b}) {
        EXPECT_EQ(e->bytesRead, total) << e->name();
        EXPECT_FALSE(e->readCorrupt) << e->name();
    }
    // Each side lost at least two whole runs on the way.
    EXPECT_GE(lost[0], 2 * kRunLength);
    EXPECT_GE(lost[1], 2 * kRunLength);
    RecordProperty("virtual_ms", static_cast<int>(sim.now));
}

// The reader stops for 20 s out of every 25 s: the window closes and reopens
// while packets are lost, and nothing may stall or get lost.
TEST(StreamTransferScenario, SlowReaderWithLossGetsEverything)
{
    LinkModel model;
    model.loss = 0.05;
    model.seed = 5;
    Simulation sim(model);
    ASSERT_TRUE(sim.connect());
    const uint64_t total = 4ull * 1024 * 1024;
    sim.a.startBulk(total, 3, 4, true);
    sim.b.startBulk(0, 4, 3, false);
    sim.a.pump();
    sim.b.pump();
    int closedWindows = 0;
    sim.dropFilter = [&](const Endpoint& from, const Bytes& p) {
        auto exts = parseExtensions(p);
        if (from.name() == "b" && !exts.empty() && exts[0].type == VELTO_STREAM_EXTENSION_ACK &&
            readU32(exts[0].value.data() + 4) == 0) {
            closedWindows++;
        }
        return false;
    };
    sim.tickMs = 100;
    sim.onTick = [&] {
        bool pause = (sim.now / 1000) % 25 < 20;
        if (sim.b.readPaused && !pause) {
            sim.b.readPaused = false;
            sim.b.readAll();
            sim.b.pump();
        }
        sim.b.readPaused = pause;
    };
    bool done = sim.runUntil([&] { return sim.b.readEof; }, 3600 * 1000);
    ASSERT_TRUE(done) << "read " << sim.b.bytesRead << " of " << total;
    EXPECT_EQ(sim.b.bytesRead, total);
    EXPECT_FALSE(sim.b.readCorrupt);
    EXPECT_GT(closedWindows, 0);
}

// Receive memory runs out now and then: the receiver advertises a window of 0,
// which pulls the sender's segments in flight back, and then reopens it.
TEST(StreamTransferScenario, ReceiverUnderMemoryPressureGetsEverything)
{
    LinkModel model;
    model.loss = 0.01;
    model.seed = 9;
    Simulation sim(model);
    ASSERT_TRUE(sim.connect());
    const uint64_t total = 2ull * 1024 * 1024;
    sim.a.startBulk(total, 5, 6, true);
    sim.b.startBulk(0, 6, 5, false);
    sim.a.pump();
    sim.tickMs = 10;
    sim.onTick = [&] { sim.b.failRecvAllocation = (sim.now / 10) % 40 < 3; };
    bool done = sim.runUntil([&] { return sim.b.readEof; }, 3600 * 1000);
    ASSERT_TRUE(done) << "read " << sim.b.bytesRead << " of " << total << " at " << sim.now << " ms";
    EXPECT_EQ(sim.b.bytesRead, total);
    EXPECT_FALSE(sim.b.readCorrupt);
    // Well before the hour: progress never waits for a retransmission timer chain.
    EXPECT_LT(sim.now, 600u * 1000);
}

TEST(StreamTransferScenario, AbortMidTransferResetsThePeerEvenWhenTheResetIsLost)
{
    LinkModel model;
    model.loss = 0.05;
    model.seed = 8;
    Simulation sim(model);
    ASSERT_TRUE(sim.connect());
    sim.a.startBulk(TEN_MIB, 1, 2, true);
    sim.b.startBulk(TEN_MIB, 2, 1, true);
    sim.a.pump();
    sim.b.pump();
    ASSERT_TRUE(sim.runUntil([&] { return sim.b.bytesRead > 100000; }, 600000));
    // The first reset is lost; b's next packets reach a stream that is gone.
    sim.dropFilter = [](const Endpoint& from, const Bytes& p) {
        static bool first = true;
        if (from.name() == "a" && p.size() == 5 && p[0] == VELTO_STREAM_FLAG_RST && first) {
            first = false;
            return true;
        }
        return false;
    };
    sim.a.abort();
    sim.b.applicationEvents.clear();
    ASSERT_TRUE(sim.runUntil([&] { return sim.b.stream()->state == VELTO_STREAM_STATE_ABORTED_RST; }, 60000));
    sim.runUntil([] { return false; }, 100);
    EXPECT_NE(std::find(sim.b.applicationEvents.begin(), sim.b.applicationEvents.end(),
                        APPLICATION_EVENT_TYPE_CLOSED),
              sim.b.applicationEvents.end());
    uint8_t buffer[16];
    size_t n = 0;
    EXPECT_EQ(velto_stream_read_buffer(sim.b.stream(), buffer, sizeof(buffer), &n), VELTO_STREAM_STATUS_ABORTED);
    EXPECT_EQ(velto_stream_next_event(sim.b.stream(), sim.now), ET_CLOSED);
}

} // namespace
} // namespace velto::streamtest
