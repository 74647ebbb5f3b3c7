/*
 * Allocates blocks in one of two ways chosen at compile time: straight from the C runtime, or from
 * free lists with one mutex per size class. In the pooled form an allocation records its class in
 * front of the caller's part, and a release reads it back to find the list. Only pointers obtained
 * from this allocator may be released through it.
 */
#include "block_pool.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define VELTO_POOL_PASS_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_POOL_PASS_THROUGH 1
#endif
#endif

namespace velto::util {

namespace {

// Each block starts with a header that names its class, so that a release
// needs no size; the header keeps the caller's part aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// These sizes include the header. With a 16-byte header, the 64-byte class leaves 48 bytes for the
// caller.
constexpr std::array<std::size_t, 6> kClassBytes{64, 128, 256, 512, 1024, 2048};
constexpr uint32_t kLarge = 0xffffffff;
// Enough for the requests a busy application keeps in flight at once.
constexpr std::size_t kKeptPerClass = 64;

#if !defined(VELTO_POOL_PASS_THROUGH)

// The link overlays the start of a free block and so overwrites the class index stored there.
struct FreeBlock {
    FreeBlock* next;
};

struct Class {
    std::mutex mutex;
    FreeBlock* free = nullptr;
    std::size_t kept = 0;
};

// Never destroyed: threads that end after static destruction still release into it.
std::array<Class, kClassBytes.size()>& classes()
{
    static auto* all = new std::array<Class, kClassBytes.size()>();
    return *all;
}

// Picks the smallest class that fits. With a 16-byte header, 48 bytes go to class 0, 49 to class
// 1, and anything above 2032 is large and never kept.
uint32_t classOf(std::size_t size)
{
    for (uint32_t i = 0; i < kClassBytes.size(); i++) {
        if (size + kHeader <= kClassBytes[i]) {
            return i;
        }
    }
    return kLarge;
}

// Writes the index on every hand-out, because the free-list link has replaced it in a recycled
// block.
void* user(void* block, uint32_t cls)
{
    *static_cast<uint32_t*>(block) = cls;
    return static_cast<uint8_t*>(block) + kHeader;
}

#endif

void* engineCalloc(std::size_t count, std::size_t size)
{
    return poolCalloc(count, size);
}

void engineFree(void* block)
{
    poolFree(block);
}

} // namespace

#if defined(VELTO_POOL_PASS_THROUGH)

void* poolAllocate(std::size_t size) noexcept
{
    // The C runtime may return null for a size of 0, which a caller would take for exhausted
    // memory.
    return std::malloc(size == 0 ? 1 : size);
}

void* poolCalloc(std::size_t count, std::size_t size) noexcept
{
    // Dividing finds an overflow without computing the product, which could wrap to a small size.
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    return std::calloc(count, size);
}

void poolFree(void* block) noexcept
{
    std::free(block);
}

#else

void* poolAllocate(std::size_t size) noexcept
{
    const uint32_t cls = classOf(size);
    if (cls == kLarge) {
        void* block = std::malloc(size + kHeader);
        return block == nullptr ? nullptr : user(block, kLarge);
    }
    Class& c = classes()[cls];
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (FreeBlock* block = c.free) {
            c.free = block->next;
            c.kept--;
            return user(block, cls);
        }
    }
    // Runs after the lock is released, and takes the full class size so that the block can later
    // serve any request of its class.
    void* block = std::malloc(kClassBytes[cls]);
    return block == nullptr ? nullptr : user(block, cls);
}

void* poolCalloc(std::size_t count, std::size_t size) noexcept
{
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* block = poolAllocate(count * size);
    if (block != nullptr) {
        // A recycled block still holds its former contents, so it has to be cleared here.
        std::memset(block, 0, count * size);
    }
    return block;
}

void poolFree(void* p) noexcept
{
    if (p == nullptr) {
        return;
    }
    void* block = static_cast<uint8_t*>(p) - kHeader;
    const uint32_t cls = *static_cast<uint32_t*>(block);
    if (cls != kLarge) {
        Class& c = classes()[cls];
        std::lock_guard<std::mutex> lock(c.mutex);
        // With 64 blocks already kept, the block falls through to the C runtime, after the lock is
        // released.
        if (c.kept < kKeptPerClass) {
            auto* f = static_cast<FreeBlock*>(block);
            f->next = c.free;
            c.free = f;
            c.kept++;
            return;
        }
    }
    std::free(block);
}

#endif

const velto_common_allocator* pooledEngineAllocator()
{
    static const velto_common_allocator allocator{&engineCalloc, &engineFree};
    return &allocator;
}

} // namespace velto::util
