#pragma once
// Work that other threads hand one thread: it runs there in the order it was
// handed over, whichever threads handed it, and the receiving thread is woken
// only when it may be asleep.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velto {

class HandOverQueue {
public:
    // One piece of work, linked into the queue. finish runs it when run is
    // true and then releases it; with false it only releases it.
    struct Work {
        void (*finish)(Work*, bool run);
        Work* next = nullptr;
    };

    HandOverQueue() = default;
    ~HandOverQueue() { discard(); }
    HandOverQueue(const HandOverQueue&) = delete;
    HandOverQueue& operator=(const HandOverQueue&) = delete;

    // Any thread. True when the receiving thread may be asleep: the caller
    // then wakes it (once; later pushes find it awake until it sleeps again).
    bool push(Work* work);
    // Receiving thread: runs what was handed over, in order, work handed
    // over meanwhile too, until none is left. Each piece is released on this
    // thread. It takes what is queued in rounds and runs before(argument),
    // when given, before each round. False when there was none.
    bool drain(void (*before)(void*) = nullptr, void* argument = nullptr);
    // Receiving thread, before it blocks: false when work is waiting (it
    // drains instead); true, and from then on a push asks for a wake, when
    // none is.
    bool sleepIfEmpty();
    // Receiving thread, once it runs again after sleepIfEmpty.
    void awake();
    // Receiving thread, when it stops draining: pushes ask for a wake again,
    // which the next thread to drain finds.
    void leave();
    // Counts every push: a thread staying awake for work watches it move.
    uint32_t pushes() const { return pushes_.load(std::memory_order_acquire); }
    // Releases what is queued without running it.
    void discard();

private:
    Work* takeAll();

    std::mutex mutex_;
    Work* head_ = nullptr;
    Work* tail_ = nullptr;
    // Until a thread drives the queue nobody drains it unasked.
    bool asleep_ = true;
    bool draining_ = false;
    std::atomic<uint32_t> pushes_{0};
};

} // namespace velto
