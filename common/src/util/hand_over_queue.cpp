#include "hand_over_queue.hpp"

#include <utility>

namespace velto {

namespace {

void append(HandOverQueue::Work*& head, HandOverQueue::Work*& tail, HandOverQueue::Work* work)
{
    work->next = nullptr;
    if (tail != nullptr) {
        tail->next = work;
    } else {
        head = work;
    }
    tail = work;
}

void releaseUnrun(HandOverQueue::Work* work)
{
    while (work != nullptr) {
        HandOverQueue::Work* next = work->next;
        work->finish(work, false);
        work = next;
    }
}

} // namespace

bool HandOverQueue::push(Work* work)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        append(head_, tail_, work);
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

void HandOverQueue::putBack(Work* first)
{
    Work* last = first;
    while (last->next != nullptr) {
        last = last->next;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    last->next = head_;
    head_ = first;
    if (tail_ == nullptr) {
        tail_ = last;
    }
}

bool HandOverQueue::drain()
{
    // Work that drains again (a handler it runs by hand) would run later
    // work before the earlier work has ended.
    if (draining_) {
        return false;
    }
    draining_ = true;
    bool ran = false;
    // Looked at before every piece, so that a forced stop ends the drain
    // however fast other threads keep handing work over.
    while (!interrupted()) {
        Work* work = takeAll();
        if (work == nullptr) {
            break;
        }
        ran = true;
        while (work != nullptr) {
            if (interrupted()) {
                putBack(work);
                break;
            }
            Work* next = work->next;
            work->finish(work, true);
            runFollowUps();
            work = next;
        }
    }
    draining_ = false;
    return ran;
}

void HandOverQueue::follow(Work* work)
{
    append(followHead_, followTail_, work);
}

void HandOverQueue::runFollowUps()
{
    // What these leave joins the end of the list and runs in this loop too.
    while (Work* work = followHead_) {
        followHead_ = work->next;
        if (followHead_ == nullptr) {
            followTail_ = nullptr;
        }
        work->finish(work, true);
    }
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
    followTail_ = nullptr;
    releaseUnrun(std::exchange(followHead_, nullptr));
    releaseUnrun(takeAll());
}

} // namespace velto
