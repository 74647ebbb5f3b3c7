/*
 * Exercises the block pool through its raw calls, its standard-library allocator and its engine
 * allocator. Blocks are dirtied and freed before zeroed ones of the same size are requested, so
 * stale bytes in a reused block would show.
 */
#include <util/block_pool.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace velto::util {
namespace {

TEST(BlockPool, BlocksOfEverySizeAreAlignedWritableAndZeroedWhenAskedAgain)
{
    // Size 0 must also give a real, aligned block.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{47}, std::size_t{48}, std::size_t{100},
                             std::size_t{2000}, std::size_t{2032}, std::size_t{2033}, std::size_t{70000}}) {
        // A block that held bytes comes back zeroed through calloc.
        void* dirty = poolAllocate(size);
        ASSERT_NE(dirty, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(dirty) % alignof(std::max_align_t), 0u) << size;
        std::memset(dirty, 0xAB, size);
        poolFree(dirty);
        auto* zeroed = static_cast<uint8_t*>(poolCalloc(1, size));
        ASSERT_NE(zeroed, nullptr) << size;
        for (std::size_t i = 0; i < size; i++) {
            ASSERT_EQ(zeroed[i], 0) << "size " << size << " byte " << i;
        }
        poolFree(zeroed);
    }
    poolFree(nullptr);
    // The product of the two arguments does not fit in size_t; a wrapped size must not be
    // allocated.
    EXPECT_EQ(poolCalloc(SIZE_MAX / 2, 4), nullptr) << "an overflowing count is refused";
}

TEST(BlockPool, BlocksMadeOnOneThreadAreReleasedOnAnother)
{
    // More than a class keeps, so that some go back to the C runtime.
    std::vector<void*> blocks;
    for (int i = 0; i < 200; i++) {
        // The sizes cycle through 16, 316 and 616 bytes, so the 16 bytes written below fit each
        // block.
        blocks.push_back(poolAllocate(static_cast<std::size_t>(i % 3) * 300 + 16));
        std::memset(blocks.back(), i, 16);
    }
    std::thread other([&blocks] {
        for (void* block : blocks) {
            poolFree(block);
        }
    });
    other.join();
    struct Counted {
        explicit Counted(int* alive) : alive(alive) { ++*alive; }
        ~Counted() { --*alive; }
        int* alive;
        char bytes[200];
    };
    int alive = 0;
    {
        // allocate_shared places the object and its reference counts in one block from the
        // allocator.
        auto shared = std::allocate_shared<Counted>(PoolAllocator<Counted>(), &alive);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    const velto_common_allocator* engine = pooledEngineAllocator();
    auto* record = static_cast<uint64_t*>(velto_common_allocator_calloc(engine, 1, 64));
    ASSERT_NE(record, nullptr);
    // The 64 bytes are eight words, so this looks at the first and the last.
    EXPECT_EQ(record[0] | record[7], 0u);
    velto_common_allocator_free(engine, record);
}

} // namespace
} // namespace velto::util
