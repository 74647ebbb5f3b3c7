#include <modules/threads/std/velto_device_threads.h>
#include <test_support/failing_allocator.h>
#include <test_support/test_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velto_test::CoreLogCapture;
using velto_test::TestPlatform;

struct Recorder {
    std::string order;
};

struct Tagged {
    Recorder* recorder;
    char tag;
    vp_event* event = nullptr;
};

void record(void* userData)
{
    Tagged* t = static_cast<Tagged*>(userData);
    t->recorder->order.push_back(t->tag);
}

class EventQueueTest : public ::testing::Test {
protected:
    vp_event* make(Tagged& t)
    {
        EXPECT_EQ(vp_event_queue_create_event(&tp.pl.eq, &record, &t, &t.event), VC_EC_OK);
        return t.event;
    }
    void destroy(Tagged& t) { vp_event_queue_destroy_event(&tp.pl.eq, t.event); }

    TestPlatform tp;
    Recorder recorder;
};

TEST_F(EventQueueTest, PostedRunBeforeTimedAndEqualDueTimesRunNewestFirst)
{
    Tagged a{&recorder, 'a'}, b{&recorder, 'b'}, p{&recorder, 'p'}, q{&recorder, 'q'};
    make(a);
    make(b);
    make(p);
    make(q);
    vp_event_queue_post_timed(&tp.pl.eq, a.event, 10);
    vp_event_queue_post_timed(&tp.pl.eq, b.event, 10);
    vp_event_queue_post(&tp.pl.eq, p.event);
    vp_event_queue_post(&tp.pl.eq, q.event);
    EXPECT_EQ(tp.runReady(), 2);  // timed ones are not due yet
    tp.advance(10);
    EXPECT_EQ(tp.runReady(), 2);
    EXPECT_EQ(recorder.order, "pqba");
    for (Tagged* t : {&a, &b, &p, &q}) {
        destroy(*t);
    }
}

TEST_F(EventQueueTest, DoublePostIsRefusedAndRunsOnce)
{
    CoreLogCapture log;
    Tagged a{&recorder, 'a'};
    make(a);
    vp_event_queue_post(&tp.pl.eq, a.event);
    vp_event_queue_post(&tp.pl.eq, a.event);
    EXPECT_EQ(log.count("Lifetime contract violation: Double posted event, use the post_maybe_double if this "
                        "bahavior is intended"),
              1u);
    EXPECT_FALSE(vp_event_queue_post_maybe_double(&tp.pl.eq, a.event));
    EXPECT_EQ(tp.runReady(), 1);
    EXPECT_TRUE(vp_event_queue_post_maybe_double(&tp.pl.eq, a.event));
    EXPECT_EQ(tp.runReady(), 1);
    EXPECT_EQ(recorder.order, "aa");
    destroy(a);
}

TEST_F(EventQueueTest, RepostingATimedEventMovesItAndCancelRemovesIt)
{
    Tagged a{&recorder, 'a'}, b{&recorder, 'b'};
    make(a);
    make(b);
    vp_event_queue_post_timed(&tp.pl.eq, a.event, 100);
    vp_event_queue_post_timed(&tp.pl.eq, b.event, 50);
    vp_event_queue_post_timed(&tp.pl.eq, a.event, 10);  // moved in front
    tp.advance(10);
    EXPECT_EQ(tp.runReady(), 1);
    vp_event_queue_cancel(&tp.pl.eq, b.event);
    tp.advance(1000);
    EXPECT_EQ(tp.runReady(), 0);
    EXPECT_EQ(recorder.order, "a");

    // A posted event that is re-posted timed leaves the posted list.
    vp_event_queue_post(&tp.pl.eq, b.event);
    vp_event_queue_post_timed(&tp.pl.eq, b.event, 5);
    EXPECT_EQ(tp.runReady(), 0);
    tp.advance(5);
    EXPECT_EQ(tp.runReady(), 1);
    EXPECT_EQ(recorder.order, "ab");
    destroy(a);
    destroy(b);
}

TEST_F(EventQueueTest, TimedEventsOrderAcrossTheClockWrap)
{
    tp.clock.now = 0xFFFFFFF0u;
    Tagged a{&recorder, 'a'}, b{&recorder, 'b'};
    make(a);
    make(b);
    vp_event_queue_post_timed(&tp.pl.eq, a.event, 0x20);  // due after the wrap
    vp_event_queue_post_timed(&tp.pl.eq, b.event, 0x08);  // due before it
    tp.advance(0x08);
    EXPECT_EQ(tp.runReady(), 1);
    tp.advance(0x18);
    EXPECT_EQ(tp.runReady(), 1);
    EXPECT_EQ(recorder.order, "ba");
    destroy(a);
    destroy(b);
}

// Many timed events, posted again, cancelled and destroyed at random while
// the clock crosses its wrap, run in the order of the queue's rule, kept
// here as a sorted list: a due time goes in front of the first one due at
// or after it, so of equal due times the last posted runs first.
TEST_F(EventQueueTest, TimedEventsKeepTheirOrderThroughPostsCancelsAndDestroys)
{
    struct Numbered {
        std::vector<int>* ran;
        int id;
        vp_event* event;
    };
    auto run = [](void* data) {
        Numbered* n = static_cast<Numbered*>(data);
        n->ran->push_back(n->id);
    };
    tp.clock.now = 0xFFFFF000u;
    std::vector<int> ran;
    std::vector<int> expected;
    const int count = 300;
    std::vector<Numbered> events(count);
    auto create = [&](int i) {
        events[i] = Numbered{&ran, i, nullptr};
        ASSERT_EQ(vp_event_queue_create_event(&tp.pl.eq, run, &events[i], &events[i].event), VC_EC_OK);
    };
    for (int i = 0; i < count; i++) {
        create(i);
    }
    std::vector<std::pair<uint32_t, int>> model;  // due time and id, in running order
    auto unqueue = [&](int id) {
        model.erase(std::remove_if(model.begin(), model.end(), [id](const auto& e) { return e.second == id; }),
                    model.end());
    };
    std::mt19937 random(48);
    for (int step = 0; step < 20000; step++) {
        int id = (int)(random() % count);
        unsigned action = random() % 10;
        if (action < 6) {
            uint32_t delay = random() % 40;
            uint32_t due = tp.clock.now + delay;
            vp_event_queue_post_timed(&tp.pl.eq, events[id].event, delay);
            unqueue(id);
            auto at = std::find_if(model.begin(), model.end(),
                                   [due](const auto& e) { return (int32_t)(due - e.first) <= 0; });
            model.insert(at, {due, id});
        } else if (action < 8) {
            vp_event_queue_cancel(&tp.pl.eq, events[id].event);
            unqueue(id);
        } else if (action < 9) {
            vp_event_queue_destroy_event(&tp.pl.eq, events[id].event);
            unqueue(id);
            create(id);
        } else {
            tp.advance(random() % 8);
            tp.runReady();
            while (!model.empty() && (int32_t)(model.front().first - tp.clock.now) <= 0) {
                expected.push_back(model.front().second);
                model.erase(model.begin());
            }
            ASSERT_EQ(ran, expected) << "at step " << step;
        }
    }
    tp.advance(100);
    tp.runReady();
    for (const auto& e : model) {
        expected.push_back(e.second);
    }
    EXPECT_EQ(ran, expected);
    EXPECT_GT(ran.size(), 1000u);
    for (auto& n : events) {
        vp_event_queue_destroy_event(&tp.pl.eq, n.event);
    }
}

// Every event made has its place among the timed ones, so that a timed post
// (which cannot report a failure) allocates nothing.
TEST_F(EventQueueTest, TimedPostsAllocateNothing)
{
    std::vector<Tagged> tagged(100, Tagged{&recorder, 't'});
    for (auto& t : tagged) {
        make(t);
    }
    {
        velto_test::FailingAllocator allocations;
        for (size_t i = 0; i < tagged.size(); i++) {
            vp_event_queue_post_timed(&tp.pl.eq, tagged[i].event, (uint32_t)(i % 7));
        }
        EXPECT_EQ(allocations.count(), 0);
    }
    tp.advance(7);
    EXPECT_EQ(tp.runReady(), 100);
    for (auto& t : tagged) {
        destroy(t);
    }
}

// What a holder defers to the unlock runs once, after the mutex is free, and
// before a wait on a condition lets the mutex go.
TEST(DeviceMutex, DeferredActionsRunOnceWhenTheHolderLetsGo)
{
    struct Count {
        velto_device_mutex* mutex;
        int runs = 0;
        bool heldWhenRun = false;
        static void run(void* data)
        {
            Count* c = static_cast<Count*>(data);
            c->runs++;
            c->heldWhenRun = c->heldWhenRun || velto_device_threads_mutex_held(c->mutex);
        }
    };
    velto_device_mutex* mutex = velto_device_threads_create_mutex();
    velto_device_condition* condition = velto_device_threads_create_condition();
    Count a{mutex}, b{mutex};
    EXPECT_FALSE(velto_device_threads_mutex_held(mutex));
    velto_device_threads_mutex_lock(mutex);
    EXPECT_TRUE(velto_device_threads_mutex_held(mutex));
    bool heldElsewhere = true;
    std::thread([&] { heldElsewhere = velto_device_threads_mutex_held(mutex); }).join();
    EXPECT_FALSE(heldElsewhere);
    velto_device_threads_mutex_defer(mutex, &Count::run, &a);
    velto_device_threads_mutex_defer(mutex, &Count::run, &a);
    velto_device_threads_mutex_defer(mutex, &Count::run, &b);
    EXPECT_EQ(a.runs + b.runs, 0);
    velto_device_threads_mutex_unlock(mutex);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_FALSE(a.heldWhenRun);

    velto_device_threads_mutex_lock(mutex);
    velto_device_threads_mutex_defer(mutex, &Count::run, &a);
    velto_device_threads_cond_timed_wait(condition, mutex, 1);
    EXPECT_EQ(a.runs, 2);
    EXPECT_TRUE(velto_device_threads_mutex_held(mutex));
    velto_device_threads_mutex_unlock(mutex);
    EXPECT_EQ(a.runs, 2);
    velto_device_threads_free_condition(condition);
    velto_device_threads_free_mutex(mutex);
}

TEST(EventQueueThread, RunsTimedEventsOnTimeAndDrainsPostedOnStop)
{
    TestPlatform tp(true);
    Recorder recorder;
    Tagged timed{&recorder, 't'}, posted{&recorder, 'p'};
    ASSERT_EQ(vp_event_queue_create_event(&tp.pl.eq, &record, &timed, &timed.event), VC_EC_OK);
    ASSERT_EQ(vp_event_queue_create_event(&tp.pl.eq, &record, &posted, &posted.event), VC_EC_OK);
    tp.startThread();

    auto start = std::chrono::steady_clock::now();
    vp_event_queue_post_timed(&tp.pl.eq, timed.event, 30);
    for (int i = 0; i < 200; i++) {
        velto_device_threads_mutex_lock(tp.lock);
        bool done = recorder.order == "t";
        velto_device_threads_mutex_unlock(tp.lock);
        if (done) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    velto_device_threads_mutex_lock(tp.lock);
    EXPECT_EQ(recorder.order, "t");
    velto_device_threads_mutex_unlock(tp.lock);
    EXPECT_GE(elapsed, std::chrono::milliseconds(25));

    // Hold the device lock so that the worker cannot run the posted event
    // before the stop is requested; it must still run it before ending.
    velto_device_threads_mutex_lock(tp.lock);
    vp_event_queue_post(&tp.pl.eq, posted.event);
    vp_event_queue_post_timed(&tp.pl.eq, timed.event, 60000);  // not due: left in the list
    std::thread stopper([&] { thread_event_queue_stop(&tp.queue); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    velto_device_threads_mutex_unlock(tp.lock);
    stopper.join();
    EXPECT_EQ(recorder.order, "tp");
    thread_event_queue_stop(&tp.queue);  // a second stop returns at once
    tp.started = false;
    vp_event_queue_destroy_event(&tp.pl.eq, timed.event);
    vp_event_queue_destroy_event(&tp.pl.eq, posted.event);
}

// A waiter with no I/O: it sleeps until woken or its time is up.
struct SleepWaiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;

    static void wait(void* data, uint32_t milliseconds)
    {
        auto* self = static_cast<SleepWaiter*>(data);
        std::unique_lock<std::mutex> lock(self->mutex);
        auto limit = milliseconds == THREAD_EVENT_QUEUE_WAIT_FOREVER ? std::chrono::milliseconds(60000)
                                                                      : std::chrono::milliseconds(milliseconds);
        self->woken.wait_for(lock, limit, [self] { return self->wake; });
        self->wake = false;
    }
    static void wakeUp(void* data)
    {
        auto* self = static_cast<SleepWaiter*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->wake = true;
        self->woken.notify_one();
    }
};

// The turn hooks of a platform that holds its output while events are
// ready: the ends it was told of. At the first end told that events are
// still ready, the one left is cancelled, as another thread may cancel it
// before the worker looks again.
struct HoldingTurns {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> ends;
    vp_event_queue* eq = nullptr;
    vp_event* last = nullptr;

    static void begin(void*) {}
    static void end(void* data, bool more)
    {
        auto* self = static_cast<HoldingTurns*>(data);
        if (more && self->last != nullptr) {
            vp_event_queue_cancel(self->eq, self->last);
            self->last = nullptr;
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ends.push_back(more);
        self->ended.notify_all();
    }
    // True once an end has been told that nothing is ready (the output goes).
    bool released(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_for(lock, limit, [this] { return !ends.empty() && !ends.back(); });
    }
};

// A turn that ended with events ready is followed by one told that none
// are, also when those events were cancelled meanwhile: else the worker
// sleeps with the output that turn held, with or without a waiter.
TEST(EventQueueThread, OutputHeldForEventsThatWereCancelledGoesBeforeTheWorkerSleeps)
{
    for (bool withWaiter : {false, true}) {
        SCOPED_TRACE(withWaiter ? "a waiter" : "the condition");
        TestPlatform tp(true);
        SleepWaiter sleeper;
        if (withWaiter) {
            thread_event_queue_waiter waiter{&SleepWaiter::wait, &SleepWaiter::wakeUp, &sleeper};
            thread_event_queue_set_waiter(&tp.queue, &waiter);
        }
        HoldingTurns turns;
        turns.eq = &tp.pl.eq;
        thread_event_queue_turn hooks{&HoldingTurns::begin, &HoldingTurns::end, &turns};
        thread_event_queue_set_turn(&tp.queue, &hooks);
        Recorder recorder;
        std::vector<Tagged> tagged(THREAD_EVENT_QUEUE_EVENTS_PER_LOCK + 1, Tagged{&recorder, 'e'});
        for (auto& t : tagged) {
            ASSERT_EQ(vp_event_queue_create_event(&tp.pl.eq, &record, &t, &t.event), VC_EC_OK);
        }
        turns.last = tagged.back().event;
        tp.startThread();
        // Posted together, so that the first turn ends with one still ready.
        velto_device_threads_mutex_lock(tp.lock);
        for (auto& t : tagged) {
            vp_event_queue_post(&tp.pl.eq, t.event);
        }
        velto_device_threads_mutex_unlock(tp.lock);

        EXPECT_TRUE(turns.released(std::chrono::milliseconds(2000)));
        velto_device_threads_mutex_lock(tp.lock);
        EXPECT_EQ(recorder.order, std::string(THREAD_EVENT_QUEUE_EVENTS_PER_LOCK, 'e'));
        velto_device_threads_mutex_unlock(tp.lock);
        {
            std::lock_guard<std::mutex> lock(turns.mutex);
            ASSERT_FALSE(turns.ends.empty());
            EXPECT_TRUE(turns.ends.front()) << "the first turn ended with an event ready";
        }
        thread_event_queue_stop(&tp.queue);
        tp.started = false;
        for (auto& t : tagged) {
            vp_event_queue_destroy_event(&tp.pl.eq, t.event);
        }
    }
}

}  // namespace
