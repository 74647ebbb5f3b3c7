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
    // over meanwhile too, until none is left or the queue is interrupted.
    // Each piece is released on this thread. False when there was none.
    bool drain();
    // Receiving thread, while a piece of drained work runs (and only then):
    // work that piece leaves for after itself, such as a completion of the
    // call it made. It runs right after the piece, or earlier when the piece
    // runs it itself (runFollowUps), and always before the next piece, in the
    // order it was left; work that such work leaves runs behind it the same
    // way.
    void follow(Work* work);
    // Receiving thread, inside a piece of drained work: runs the work the
    // piece has left so far. A piece whose caller waits runs it before it
    // wakes the caller.
    void runFollowUps();
    // Any thread: a drain ends before its next piece, leaving that piece and
    // those behind it queued, in order, for the next drain after resume.
    void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
    void resume() { interrupted_.store(false, std::memory_order_relaxed); }
    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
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
    // Puts work taken but not run back in front of what was queued since.
    void putBack(Work* first);

    std::mutex mutex_;
    Work* head_ = nullptr;
    Work* tail_ = nullptr;
    // Until a thread drives the queue nobody drains it unasked.
    bool asleep_ = true;
    bool draining_ = false;
    std::atomic<bool> interrupted_{false};
    std::atomic<uint32_t> pushes_{0};
    // Receiving thread only: what the running piece left for after itself.
    Work* followHead_ = nullptr;
    Work* followTail_ = nullptr;
};

} // namespace velto
