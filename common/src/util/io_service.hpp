#pragma once
// One Boost.Asio execution context driven by exactly one thread of its own.

#include "hand_over_queue.hpp"
#include "hand_over_work.hpp"
#include "spin_wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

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
    // before it blocks, and a hand-over wakes it (one handler posted into the
    // context) only when it may be blocked. What a piece of that work leaves
    // for after itself through postFollowUp (a refusal or a result the call
    // has at once) runs right after the piece, before a caller that waits for
    // it wakes and before the next piece: a later call finds it done, however
    // many handlers are ready in the context meanwhile.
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
        // Stops the execution context and the drain of the hand-overs within
        // the piece of work that runs: the rest stays queued, in order, for
        // the next thread after a restart.
        void forceStop()
        {
            handOvers_.interrupt();
            stop();
        }
        // Moves with every hand-over: a thread that stays awake for the next
        // one (stayAwake) watches it.
        uint32_t handOversPushed() const { return handOvers_.pushes(); }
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
    // waits a few microseconds for that hand-over before it sleeps in the
    // reactor, so that a burst of calls costs no wake-up per call.
    static void stayAwake();

    // Posts a handler that finishes what the running code started, such as
    // the completion of an operation that ends at once (a refusal). Run by a
    // piece of handed-over work of that context, on its thread, the handler
    // follows the piece in the hand-over queue: it runs right after the
    // piece, before the piece's waiting caller wakes and before any later
    // call. Anywhere else (a handler of the reactor, a thread that drives no
    // service) it is an ordinary post. Either way it never runs inside the
    // call that posts it.
    template <typename Handler>
    static void postFollowUp(boost::asio::io_context& io, Handler&& handler)
    {
        followOrPost(io, io, std::forward<Handler>(handler));
    }
    template <typename Handler>
    static void postFollowUp(const boost::asio::any_io_executor& executor, Handler&& handler)
    {
        followOrPost(boost::asio::query(executor, boost::asio::execution::context), executor,
                     std::forward<Handler>(handler));
    }
    // Called by a piece of handed-over work whose caller waits for it: runs
    // what the piece left through postFollowUp so far, so that the caller
    // finds it done when it wakes.
    static void runFollowUps();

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
    // The queue of the context whose hand-over work this thread runs now.
    static HandOverQueue* followUpQueue(const boost::asio::execution_context& context);
    // The handler follows the running piece when this thread drains the
    // hand-overs of `context`; otherwise it is posted to `target`, which
    // runs in that context.
    template <typename Target, typename Handler>
    static void followOrPost(const boost::asio::execution_context& context, Target& target, Handler&& handler)
    {
        if (HandOverQueue* queue = followUpQueue(context)) {
            queue->follow(util::makePooledWork(std::forward<Handler>(handler)));
            return;
        }
        boost::asio::post(target, std::forward<Handler>(handler));
    }

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::shared_ptr<RunState> state_;
    std::optional<WorkGuard> work_;
    std::optional<std::thread> thread_;
    std::thread::id threadId_;
    std::string name_;
};

} // namespace velto
