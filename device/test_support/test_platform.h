/*
 * Core code under test logs into one process-wide capture object and reads time and posts events
 * through a platform record. The record takes its time from a counter the test moves or from the
 * steady clock. Its event queue is either drained on the test's own thread or handed to its own
 * thread, which is stopped before the queue and then its mutex are torn down.
 */
#pragma once
// A platform record for tests that drive core modules without the libevent
// runtime: a settable clock, the real event queue (run by hand or on its
// thread), communication buffers and a captured core log.

#include "log_lines.h"

#include <modules/communication_buffer/vm_communication_buffer.h>
#include <modules/event_queue/thread_event_queue.h>
#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace velto_test {

// Collects the core's log lines while an instance is alive.
class CoreLogCapture : public LogLines {
public:
    // The instance is registered before the log function is installed, so the first line already
    // finds its target. Keep one capture alive at a time, since there is a single slot and
    // destroying any instance empties it.
    CoreLogCapture()
    {
        current() = this;
        vp_log_set_function(&CoreLogCapture::log);
        vp_log_set_mask(VP_LOG_SEVERITY_ERROR | VP_LOG_SEVERITY_WARN | VP_LOG_SEVERITY_INFO | VP_LOG_SEVERITY_TRACE);
    }
    ~CoreLogCapture()
    {
        vp_log_set_function(nullptr);
        vp_log_set_mask(VP_LOG_SEVERITY_ERROR | VP_LOG_SEVERITY_WARN | VP_LOG_SEVERITY_INFO);
        current() = nullptr;
    }
    void clear()
    {
        clearLines();
        std::lock_guard<std::mutex> lock(severityMutex_);
        severities_.clear();
    }
    // How many lines of the severity (VP_LOG_SEVERITY_*) contain the text.
    size_t countAt(uint32_t severity, const std::string& text)
    {
        // Severities pair with lines by index. The copy is taken before the lock, so lines logged
        // in between may leave the lists unequal in length; the loop stops at the shorter.
        std::vector<std::string> all = lines();
        std::lock_guard<std::mutex> lock(severityMutex_);
        size_t n = 0;
        for (size_t i = 0; i < all.size() && i < severities_.size(); i++) {
            n += severities_[i] == severity && all[i].find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    static CoreLogCapture*& current()
    {
        static CoreLogCapture* instance = nullptr;
        return instance;
    }
    static void log(uint32_t severity, const char*, int, const char*, const char* fmt, va_list args)
    {
        CoreLogCapture* self = current();
        if (self == nullptr) {
            return;
        }
        // Longer messages are cut to 511 characters plus the terminator, so a search for text
        // beyond that finds nothing.
        char buffer[512];
        vsnprintf(buffer, sizeof(buffer), fmt, args);
        // One lock spans both appends, so concurrent log calls keep the two lists in the same
        // order.
        std::lock_guard<std::mutex> lock(self->severityMutex_);
        self->add(buffer);
        self->severities_.push_back(severity);
    }
    std::mutex severityMutex_;
    std::vector<uint32_t> severities_;
};

struct FakeClock {
    std::atomic<uint32_t> now{0};
};

inline uint32_t fake_now_ms(vp_timestamp* ts)
{
    return static_cast<FakeClock*>(ts->data)->now.load();
}

inline uint32_t steady_now_ms(vp_timestamp*)
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
    return (uint32_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline const vp_timestamp_functions fakeClockFunctions = {&fake_now_ms};
inline const vp_timestamp_functions steadyClockFunctions = {&steady_now_ms};

class TestPlatform {
public:
    explicit TestPlatform(bool realClock = false)
    {
        lock = velto_device_threads_create_mutex();
        pl.timestamp.vptr = realClock ? &steadyClockFunctions : &fakeClockFunctions;
        pl.timestamp.data = &clock;
        thread_event_queue_init(&queue, lock, &pl.timestamp);
        thread_event_queue_get_impl(&pl.eq, &queue);
        vm_communication_buffer_init(&pl);
    }
    ~TestPlatform()
    {
        if (started) {
            thread_event_queue_stop(&queue);
        }
        thread_event_queue_deinit(&queue);
        velto_device_threads_free_mutex(lock);
    }
    // The queue and the platform record hold addresses of this object's members, which a copy
    // would leave pointing into the original.
    TestPlatform(const TestPlatform&) = delete;
    TestPlatform& operator=(const TestPlatform&) = delete;

    // Runs ready events on the calling thread; returns how many ran.
    int runReady(int limit = 100000)
    {
        // The limit ends a run whose events keep posting new ones; a result equal to it means
        // events may still be waiting.
        int n = 0;
        while (n < limit && thread_event_queue_run_one(&queue)) {
            n++;
        }
        return n;
    }
    // Moving the clock runs nothing by itself; without the thread, call runReady afterwards.
    void advance(uint32_t ms) { clock.now += ms; }
    void startThread()
    {
        thread_event_queue_start(&queue);
        started = true;
    }

    vp_platform pl{};
    FakeClock clock;
    velto_device_mutex* lock = nullptr;
    thread_event_queue queue{};
    bool started = false;
};

}  // namespace velto_test
