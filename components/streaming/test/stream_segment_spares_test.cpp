#include <streaming/velto_stream_segment_spares.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

int liveBlocks = 0;

void* countedCalloc(size_t count, size_t size)
{
    liveBlocks++;
    return calloc(count, size);
}

void countedFree(void* block)
{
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

    velto_stream_recv_segment* third = velto_stream_segment_spares_take_recv(&spares, 959);
    velto_stream_segment_spares_keep_recv(&spares, again);
    velto_stream_segment_spares_keep_recv(&spares, other);
    velto_stream_segment_spares_keep_recv(&spares, third);
    EXPECT_EQ(liveBlocks, 2) << "the third beyond the bound goes back at once";

    velto_stream_segment_spares_close(&spares);
    EXPECT_EQ(liveBlocks, 0);

    velto_stream_segment_spares sendSpares;
    velto_stream_segment_spares_init(&sendSpares, &counted, 2);
    EXPECT_EQ(velto_stream_segment_spares_take_send(&sendSpares, 70000), nullptr) << "larger than a capacity holds";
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

} // namespace
