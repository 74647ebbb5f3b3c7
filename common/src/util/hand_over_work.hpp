#pragma once
// A closure as a piece of hand-over work, in a block of the pool, so that
// handing it over allocates nothing from the C runtime.

#include "block_pool.hpp"
#include "hand_over_queue.hpp"

#include <new>
#include <type_traits>
#include <utility>

namespace velto::util {

namespace detail {

template <typename Closure>
struct PooledWork : HandOverQueue::Work {
    PooledWork(Closure&& c, bool fromPool) : Work{&PooledWork::finish}, closure(std::move(c)), pooled(fromPool) {}
    static void finish(HandOverQueue::Work* work, bool run)
    {
        auto* self = static_cast<PooledWork*>(work);
        if (run) {
            self->closure();
        }
        const bool fromPool = self->pooled;
        self->~PooledWork();
        if (fromPool) {
            poolFree(self);
        } else {
            ::operator delete(self);
        }
    }
    Closure closure;
    bool pooled;
};

} // namespace detail

// Runs the closure when it is run, and destroys it on the same thread either
// way.
template <typename Closure>
HandOverQueue::Work* makePooledWork(Closure&& closure)
{
    using Held = detail::PooledWork<std::decay_t<Closure>>;
    void* block = poolAllocate(sizeof(Held));
    const bool pooled = block != nullptr;
    if (!pooled) {
        block = ::operator new(sizeof(Held));
    }
    return new (block) Held(std::decay_t<Closure>(std::forward<Closure>(closure)), pooled);
}

} // namespace velto::util
