#pragma once
// One Boost.Asio execution context driven by exactly one thread of its own.

#include "spin_wait.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto {

class IoService {
public:
    // The longest a thread stays awake after stayAwake.
    static constexpr std::chrono::microseconds kAwakeWindow{50};

    // Work handed to a service's thread while it expects it from a thread it
    // woke (expectCallFromWoken): run runs it and releases the record.
    struct HandOff {
        void (*run)(HandOff*);
    };

    // An io_context whose queued handlers can be destroyed without running
    // them, which counts the work that other threads hand it and wait for,
    // and which takes one piece of work directly while its thread yields.
    class Context : public boost::asio::io_context {
    public:
        // True while the thread expects work from a thread it woke and has room for it.
        bool yielding() const { return yieldSlot_.load(std::memory_order_relaxed) == kOpen; }
        // Hands work to the thread that expects it, which runs it once its
        // handler has returned, before it looks at its reactor: such work
        // costs no wake-up and no look at the descriptors (a posted handler
        // would queue behind the reactor). It runs outside any handler of
        // the io_context. False when the thread expects none or already took
        // some: the caller then posts it.
        bool handOffWhileYielding(HandOff* work)
        {
            uintptr_t expected = kOpen;
            return yieldSlot_.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(work),
                                                      std::memory_order_acq_rel);
        }
        // The service's thread, from its expectation to its return to the reactor.
        void openYieldSlot() { yieldSlot_.store(kOpen, std::memory_order_release); }
        HandOff* closeYieldSlot()
        {
            const uintptr_t taken = yieldSlot_.exchange(kClosed, std::memory_order_acq_rel);
            return taken == kOpen ? nullptr : reinterpret_cast<HandOff*>(taken);
        }

        void releaseHandlers()
        {
            shutdown();
            destroy();
        }
        // Called after posting work that the poster waits for: a thread that
        // stays awake for it (stayAwake) sees the count move.
        void countHandOff() { handOffs_.fetch_add(1, std::memory_order_release); }
        uint32_t handOffs() const { return handOffs_.load(std::memory_order_acquire); }
        util::AdaptiveSpin& awakeSpin() { return awakeSpin_; }

    private:
        static constexpr uintptr_t kClosed = 0;
        static constexpr uintptr_t kOpen = 1;
        std::atomic<uintptr_t> yieldSlot_{kClosed};
        std::atomic<uint32_t> handOffs_{0};
        util::AdaptiveSpin awakeSpin_{std::chrono::microseconds(1), kAwakeWindow};
    };

    struct RunState {
        Context ioContext;
        std::mutex mutex;
        std::condition_variable cond;
        bool stopped = false;
    };

    static std::shared_ptr<IoService> create(const std::string& name);
    ~IoService();
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    Context& getIoContext() { return state_->ioContext; }
    bool isCurrentThread() const;
    const std::string& getName() const { return name_; }

    // Lets the thread run out of work for up to 500 ms, then stops the execution
    // context and joins. Called on the service's own thread it returns at once
    // and leaves the ending to a detached finishing thread.
    void stop();
    // A new thread on the same execution context; handlers left queued by a
    // forced stop run on it.
    void restart();
    // After a final stop: destroys every handler still queued, unrun, so that
    // what they hold is released. Nothing may be posted to the service after it.
    void releasePendingHandlers();

    // Called by a handler on a service's thread when the application is
    // likely to hand that thread more work at once (the handler answered a
    // waiting caller, or woke one): once nothing else is ready the thread
    // waits a few microseconds for that hand-off before it sleeps in the
    // reactor, so that a burst of calls costs no wake-up per call.
    static void stayAwake();

    // Called by a handler on a service's thread: runs work(argument) on that
    // thread as soon as the handler has returned, before the thread turns to
    // its reactor or to other handlers, without posting anything (a post
    // costs the reactor a look at its descriptors before the posted handler
    // runs). False on a thread that no IoService drives, such as a test's
    // own run of an io_context; the caller then posts instead.
    static bool runAfterHandler(void (*work)(void*), void* argument);

    // Called by a handler on a service's thread that has just woken a thread
    // which tends to hand it work at once (a caller waiting for an answer):
    // until this thread turns back to its reactor, after the handler, work
    // that thread hands it (Context::handOffWhileYielding) is taken
    // directly, and costs no wake-up and no look at the descriptors. The
    // woken thread often runs on this thread's processor (always, in a
    // process that runs on one), so this thread yields it once after the
    // handler, unless the work has come already.
    static void expectCallFromWoken();


private:
    explicit IoService(std::string name);
    void start();
    static void threadMain(std::shared_ptr<RunState> state, std::string name) noexcept;
    static void run(Context& io);

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::shared_ptr<RunState> state_;
    std::optional<WorkGuard> work_;
    std::optional<std::thread> thread_;
    std::thread::id threadId_;
    std::string name_;
};

} // namespace velto
