/*
 * Checks a bounded store of freed segment blocks, which hands a block out again for a segment of
 * the same size instead of going to the allocator. The tests set up a store over a counting
 * allocator, take and keep segments, and close it at the end. Two counters shared by the tests
 * show the outcome: how many blocks are out of the allocator, and how often it was asked. A test
 * therefore resets the counters it reads before its first take, and a count of zero live blocks
 * after the close means that nothing leaked.
 */
#include <streaming/velto_stream_segment_spares.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Blocks handed out by the allocator and not yet freed. A block resting in the spares still
// counts, which is how the tests tell a kept block from a freed one.
int liveBlocks = 0;
// Grows with each request and never falls when a block is freed, so a reused block shows up as a
// request that did not happen.
int allocations = 0;

void* countedCalloc(size_t count, size_t size)
{
    liveBlocks++;
    allocations++;
    return calloc(count, size);
}

void countedFree(void* block)
{
    // Freeing null is allowed and releases nothing, so it must not lower the count.
    if (block != nullptr) {
        liveBlocks--;
    }
    free(block);
}

const velto_common_allocator counted = {&countedCalloc, &countedFree};

// A freed segment comes back for the next one of its size, zeroed, with its
// data behind the record; one of another size does not take it; the spares
// hold a bounded number, and once closed they give everything back and keep
// nothing more.
TEST(StreamSegmentSpares, ABlockComesBackForItsSizeWithinTheBound)
{
    liveBlocks = 0;
    velto_stream_segment_spares spares;
    velto_stream_segment_spares_init(&spares, &counted, 2);

    velto_stream_recv_segment* first = velto_stream_segment_spares_take_recv(&spares, 959);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->capacity, 959);
    // Record and data share one allocation, with the data starting right after the record, so a
    // single free releases both.
    EXPECT_EQ(first->data, reinterpret_cast<uint8_t*>(first + 1));
    first->seq = 7;
    first->size = 12;
    memset(first->data, 0xab, 959);
    velto_stream_segment_spares_keep_recv(&spares, first);
    EXPECT_EQ(liveBlocks, 1) << "kept, not freed";

    velto_stream_recv_segment* other = velto_stream_segment_spares_take_recv(&spares, 100);
    EXPECT_NE(other, first) << "another size takes a new block";
    velto_stream_recv_segment* again = velto_stream_segment_spares_take_recv(&spares, 959);
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->seq, 0u);
    EXPECT_EQ(again->size, 0);
    EXPECT_EQ(again->capacity, 959);
    EXPECT_EQ(again->data, reinterpret_cast<uint8_t*>(again + 1));
    EXPECT_EQ(liveBlocks, 2);

    // The 959 block is still given out, so this needs a new one and three blocks are live. Keeping
    // again and other fills the bound of 2, and third is freed, which leaves 2.
    velto_stream_recv_segment* third = velto_stream_segment_spares_take_recv(&spares, 959);
    velto_stream_segment_spares_keep_recv(&spares, again);
    velto_stream_segment_spares_keep_recv(&spares, other);
    velto_stream_segment_spares_keep_recv(&spares, third);
    EXPECT_EQ(liveBlocks, 2) << "the third beyond the bound goes back at once";

    velto_stream_segment_spares_close(&spares);
    EXPECT_EQ(liveBlocks, 0);

    velto_stream_segment_spares sendSpares;
    velto_stream_segment_spares_init(&sendSpares, &counted, 2);
    // A capacity is a 16-bit number, at most 65535, so 70000 is refused rather than cut short. No
    // block may be left behind by the refusal, or the live count of 1 below would be 2.
    EXPECT_EQ(velto_stream_segment_spares_take_send(&sendSpares, 70000), nullptr) << "larger than a capacity holds";
    // Size 0 is valid and gives a record without data bytes.
    velto_stream_send_segment* kept = velto_stream_segment_spares_take_send(&sendSpares, 0);
    velto_stream_send_segment* late = velto_stream_segment_spares_take_send(&sendSpares, 0);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->capacity, 0);
    velto_stream_segment_spares_keep_send(&sendSpares, kept);
    velto_stream_segment_spares_close(&sendSpares);
    EXPECT_EQ(liveBlocks, 1) << "the close gives the kept block back";
    velto_stream_segment_spares_keep_send(&sendSpares, late);
    EXPECT_EQ(liveBlocks, 0) << "a segment freed after the close goes back at once";
}

// One step of a case: take a segment of `size`, or keep the oldest one of
// `size` still given out.
struct SpareStep {
    bool take;
    uint16_t size;
};

// Joins the given number of copies of round, in order; zero times gives no steps.
std::vector<SpareStep> repeat(int times, std::vector<SpareStep> round)
{
    std::vector<SpareStep> steps;
    for (int i = 0; i < times; i++) {
        steps.insert(steps.end(), round.begin(), round.end());
    }
    return steps;
}

std::vector<SpareStep> operator+(std::vector<SpareStep> a, const std::vector<SpareStep>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr SpareStep take(uint16_t size)
{
    return {true, size};
}

constexpr SpareStep keep(uint16_t size)
{
    return {false, size};
}

// Streams of different segment sizes sharing the spares: each size reuses
// its own blocks, whatever the order in which they come back, and the bound
// holds for all sizes together.
TEST(StreamSegmentSpares, MixedSizesReuseTheirOwnBlocksWithinTheBound)
{
    struct Case {
        const char* name;
        uint32_t max;
        std::vector<SpareStep> steps;
        // A size that finds a spare adds nothing here. Three sizes with 2 + 2 + 1 segments out at
        // once need 5 blocks in the first of the 20 rounds and none afterwards.
        int allocations;  // blocks taken from the allocator
        // Segments still given out at the end are not part of this number.
        uint32_t kept;    // blocks kept at the end
    };
    // In the fourth case four 959 blocks fill the bound, and the first 458 block pushes one of
    // them out: 4 + 1 = 5 allocations. If a full store turned newcomers away, the 30 rounds would
    // allocate 34 times. In the last case sizes 1 to 8 occupy the eight lists, so 9 is freed
    // twice; taking 1 empties a list, and the next 9 is kept and reused. That makes 9 + 2 = 11
    // allocations, with sizes 2 to 8 kept.
    const Case cases[] = {
        {"two sizes in steady flow, interleaved", 8,
         repeat(50, {take(458), take(256), keep(458), keep(256)}), 2, 2},
        {"two sizes, returned in the other order", 8,
         repeat(50, {take(458), take(256), keep(256), keep(458)}), 2, 2},
        {"three sizes, several segments each in flight", 16,
         repeat(20, {take(458), take(458), take(256), take(959), take(256), keep(959), keep(458), keep(256),
                     keep(256), keep(458)}),
         5, 5},
        {"a size no longer asked for gives up its blocks to the one in use", 4,
         repeat(4, {take(959)}) + repeat(4, {keep(959)}) + repeat(30, {take(458), keep(458)}), 5, 4},
        {"two sizes in use share a full bound", 4,
         repeat(4, {take(959)}) + repeat(4, {keep(959)}) +
             repeat(30, {take(458), take(458), keep(458), keep(458)}),
         6, 4},
        {"beyond the bound a block goes back at once", 2,
         repeat(3, {take(100)}) + repeat(3, {keep(100)}) + repeat(10, {take(100), keep(100)}), 3, 2},
        {"a size beyond the lists goes back until a list runs empty", 16,
         repeat(1, {take(1), take(2), take(3), take(4), take(5), take(6), take(7), take(8), take(9), keep(1),
                    keep(2), keep(3), keep(4), keep(5), keep(6), keep(7), keep(8), keep(9), take(9), keep(9),
                    take(1), take(9), keep(9), take(9)}),
         11, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        liveBlocks = 0;
        allocations = 0;
        velto_stream_segment_spares spares;
        velto_stream_segment_spares_init(&spares, &counted, c.max);
        // Segments given out, by size and in the order taken. A keep step returns the front one,
        // so its size must have been taken before.
        std::map<uint16_t, std::vector<velto_stream_recv_segment*>> out;
        for (const SpareStep& step : c.steps) {
            if (step.take) {
                velto_stream_recv_segment* segment = velto_stream_segment_spares_take_recv(&spares, step.size);
                ASSERT_NE(segment, nullptr);
                ASSERT_EQ(segment->capacity, step.size);
                out[step.size].push_back(segment);
            } else {
                ASSERT_FALSE(out[step.size].empty());
                velto_stream_segment_spares_keep_recv(&spares, out[step.size].front());
                out[step.size].erase(out[step.size].begin());
            }
            // Checked after each step, since a store that overshoots for a moment could still end
            // at the right count.
            ASSERT_LE(spares.count, c.max);
        }
        EXPECT_EQ(allocations, c.allocations);
        EXPECT_EQ(spares.count, c.kept);
        size_t given = 0;
        // Closing frees what the store holds, not what is given out, so the remaining segments go
        // back first. The last case has two of them, of sizes 1 and 9.
        for (auto& [size, segments] : out) {
            for (velto_stream_recv_segment* segment : segments) {
                velto_stream_segment_spares_keep_recv(&spares, segment);
                given++;
            }
        }
        velto_stream_segment_spares_close(&spares);
        EXPECT_EQ(liveBlocks, 0) << given << " still given out at the end";
    }
}

// A kept block comes back with its record zeroed and its data bytes as the
// last segment left them; a new block is zero throughout.
TEST(StreamSegmentSpares, AKeptBlockKeepsItsDataBytes)
{
    liveBlocks = 0;
    velto_stream_segment_spares spares;
    velto_stream_segment_spares_init(&spares, &counted, 4);
    velto_stream_send_segment* fresh = velto_stream_segment_spares_take_send(&spares, 64);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fresh->data, fresh->data + 64), std::vector<uint8_t>(64, 0));
    // The fields are set to values other than zero so that the reuse below can show the record
    // being cleared.
    fresh->seq = 9;
    fresh->dataLength = 64;
    fresh->nackCount = 3;
    memset(fresh->data, 0x5c, 64);
    velto_stream_segment_spares_keep_send(&spares, fresh);

    velto_stream_send_segment* reused = velto_stream_segment_spares_take_send(&spares, 64);
    ASSERT_EQ(reused, fresh);
    EXPECT_EQ(reused->seq, 0u);
    EXPECT_EQ(reused->dataLength, 0);
    EXPECT_EQ(reused->nackCount, 0);
    EXPECT_EQ(reused->capacity, 64);
    EXPECT_EQ(reused->data, reinterpret_cast<uint8_t*>(reused + 1));
    // Clearing stops at the end of the record, so whoever takes a segment must not expect zeroed
    // data and may read just the bytes written since.
    EXPECT_EQ(std::vector<uint8_t>(reused->data, reused->data + 64), std::vector<uint8_t>(64, 0x5c));
    velto_stream_segment_spares_keep_send(&spares, reused);
    velto_stream_segment_spares_close(&spares);
    EXPECT_EQ(liveBlocks, 0);
}

} // namespace
