#pragma once
// Recycled heap blocks for the small objects that every request makes and
// drops again (request objects, call-log records, posted closures, protocol
// engine records). Blocks are kept per size class in free lists shared by
// the process's threads, since such objects are often made on one thread and
// dropped on another; each list keeps a bounded number of blocks and hands
// larger blocks to the C runtime. Builds with AddressSanitizer take every
// block from the C runtime, so that a use after release is still caught.

#include <common/velto_common_allocator.h>

#include <cstddef>
#include <new>

namespace velto::util {

// A block of at least size bytes, aligned for any scalar type; null when
// the C runtime has none left.
void* poolAllocate(std::size_t size) noexcept;
// The same, zeroed.
void* poolCalloc(std::size_t count, std::size_t size) noexcept;
// Null is allowed.
void poolFree(void* block) noexcept;

// Allocator hooks for the protocol engines over the pool.
const velto_common_allocator* pooledEngineAllocator();

// A standard allocator over the pool, for std::allocate_shared and for the
// closures that Boost.Asio allocates per posted handler.
template <typename T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() noexcept = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not pooled");
        void* block = poolAllocate(n * sizeof(T));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t) noexcept { poolFree(p); }

    template <typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const PoolAllocator<U>&) const noexcept
    {
        return false;
    }
};

} // namespace velto::util
