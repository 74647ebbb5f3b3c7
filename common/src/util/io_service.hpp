#pragma once
// One Boost.Asio execution context driven by exactly one thread of its own.

#include "hand_over_queue.hpp"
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

    // An io_context whose queued handlers can be destroyed without running
    // them, and which takes the work that other threads hand its thread
    // through one queue, run in the order it was handed over.
    //
    // Every hand-over from another thread goes through that queue, whether
    // the caller waits for it or not: two ways side by side would let a
    // later call overtake an earlier one of the same thread. The thread that
    // drives the context drains the queue after each of its handlers and
    // before it blocks, running the handlers that are ready before each
    // piece of work (a completion posted for an earlier call runs before the
    // next call), and a hand-over wakes it (one handler posted into the
    // context) only when it may be blocked.
    class Context : public boost::asio::io_context {
    public:
        ~Context();
        // Any thread: queues the work; it runs on the context's thread, in
        // order, and is released there. Work the context still holds when it
        // is destroyed, or at releaseHandlers, is released unrun.
        void handOver(HandOverQueue::Work* work);
        HandOverQueue& handOvers() { return handOvers_; }

        void releaseHandlers()
        {
            shutdown();
            destroy();
            handOvers_.discard();
        }
        // Moves with every hand-over: a thread that stays awake for the next
        // one (stayAwake) watches it.
        uint32_t handOffs() const { return handOvers_.pushes(); }
        util::AdaptiveSpin& awakeSpin() { return awakeSpin_; }

    private:
        HandOverQueue handOvers_;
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
    // the thread yields its processor once after the handler, then runs
    // what was handed over meanwhile before it looks at its reactor. On one
    // processor the woken thread can run only then; on more the scheduler
    // often wakes it beside its waker, on this processor, and when it does
    // not the yield costs one quick system call, against the wake-up of the
    // reactor that the call would cost once this thread has gone back to it.
    // It only gives the processor away: what is handed over still waits in
    // the queue, in order.
    static void yieldToWoken();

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
