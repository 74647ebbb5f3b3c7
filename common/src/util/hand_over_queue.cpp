#include "hand_over_queue.hpp"

namespace velto {

bool HandOverQueue::push(Work* work)
{
    work->next = nullptr;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tail_ != nullptr) {
            tail_->next = work;
        } else {
            head_ = work;
        }
        tail_ = work;
        wake = asleep_;
        asleep_ = false;
    }
    pushes_.fetch_add(1, std::memory_order_release);
    return wake;
}

HandOverQueue::Work* HandOverQueue::takeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Work* taken = head_;
    head_ = nullptr;
    tail_ = nullptr;
    return taken;
}

bool HandOverQueue::drain(void (*before)(void*), void* argument)
{
    // Work that drains again (a handler it runs by hand) would run later
    // work before the earlier work has ended.
    if (draining_) {
        return false;
    }
    draining_ = true;
    bool ran = false;
    while (Work* work = takeAll()) {
        // Every piece of a round was handed over before any of them ran, so
        // what has to run before the round has to run only once, before it.
        if (before != nullptr) {
            before(argument);
        }
        ran = true;
        while (work != nullptr) {
            Work* next = work->next;
            work->finish(work, true);
            work = next;
        }
    }
    draining_ = false;
    return ran;
}

bool HandOverQueue::sleepIfEmpty()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_ != nullptr) {
        return false;
    }
    asleep_ = true;
    return true;
}

void HandOverQueue::awake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    asleep_ = false;
}

void HandOverQueue::leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    asleep_ = true;
}

void HandOverQueue::discard()
{
    Work* work = takeAll();
    while (work != nullptr) {
        Work* next = work->next;
        work->finish(work, false);
        work = next;
    }
}

} // namespace velto
