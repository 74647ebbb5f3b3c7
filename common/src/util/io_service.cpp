#include "io_service.hpp"

#include "spin_wait.hpp"
#include "util.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

namespace {

constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Set by stayAwake, read by the loop of the thread that ran the handler.
thread_local bool awakeRequested = false;

// The work that handlers of this thread left for after their return, and
// whether an IoService's loop drives this thread.
struct AfterHandler {
    void (*work)(void*);
    void* argument;
};
thread_local bool drivenByService = false;
thread_local bool yieldRequested = false;
thread_local IoService::Context* runningContext = nullptr;
thread_local std::vector<AfterHandler> afterHandler;

void runAfterHandlers()
{
    // Work may leave more work; it runs in the same round.
    for (size_t i = 0; i < afterHandler.size(); i++) {
        const AfterHandler next = afterHandler[i];
        next.work(next.argument);
    }
    afterHandler.clear();
}

// The context whose hand-overs this thread drains now: work that a piece
// leaves through postFollowUp joins its queue.
thread_local IoService::Context* drainingContext = nullptr;

bool drainHandOvers(IoService::Context& io)
{
    IoService::Context* outer = std::exchange(drainingContext, &io);
    const bool ran = io.handOvers().drain();
    drainingContext = outer;
    return ran;
}

// What other threads handed over, then what it left for after it.
void runHandOvers(IoService::Context& io)
{
    if (drainHandOvers(io)) {
        runAfterHandlers();
    }
}

// The handlers ready now, at most a few, each followed by the work it left
// and by what was handed over meanwhile. False when handlers are still ready.
bool runReady(IoService::Context& io)
{
    constexpr int kReadyAtMost = 16;
    for (int i = 0; i < kReadyAtMost; i++) {
        if (io.poll_one() == 0) {
            runHandOvers(io);
            return true;
        }
        runAfterHandlers();
        runHandOvers(io);
    }
    return false;
}

// After a handler that woke a caller: the caller gets the processor first,
// and what it hands over meanwhile runs before the reactor is looked at
// again.
void yieldIfAsked(IoService::Context& io)
{
    if (!yieldRequested) {
        return;
    }
    yieldRequested = false;
    sched_yield();
    runHandOvers(io);
}

} // namespace

std::shared_ptr<IoService> IoService::create(const std::string& name)
{
    std::shared_ptr<IoService> service(new IoService(name));
    service->start();
    return service;
}

IoService::IoService(std::string name) : state_(std::make_shared<RunState>()), name_(std::move(name)) {}

IoService::~IoService()
{
    stop();
}

bool IoService::isCurrentThread() const
{
    return thread_.has_value() && threadId_ == std::this_thread::get_id();
}

void IoService::start()
{
    work_.emplace(boost::asio::make_work_guard(state_->ioContext));
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped = false;
    }
    thread_.emplace(&IoService::threadMain, state_, name_);
    threadId_ = thread_->get_id();
}

void IoService::threadMain(std::shared_ptr<RunState> state, std::string name) noexcept
{
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run(state->ioContext);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopped = true;
    }
    state->cond.notify_all();
}

void IoService::stayAwake()
{
    awakeRequested = true;
}

void IoService::yieldToWoken()
{
    if (drivenByService) {
        yieldRequested = true;
    }
}

IoService::Context::~Context()
{
    // What was handed over and never ran ends before the context's own parts.
    handOvers_.discard();
}

void IoService::Context::handOver(HandOverQueue::Work* work)
{
    if (handOvers_.push(work)) {
        boost::asio::post(*this, [this]() {
            if (runningContext == this) {
                // The service's loop drains once this handler has returned,
                // outside any handler.
                return;
            }
            // A thread that is not a service's loop does not say when it
            // sleeps: the queue counts as asleep again once it is empty.
            do {
                drainHandOvers(*this);
            } while (!handOvers_.interrupted() && !handOvers_.sleepIfEmpty());
        });
    }
}

HandOverQueue* IoService::followUpQueue(const boost::asio::execution_context& context)
{
    if (drainingContext != &context) {
        return nullptr;
    }
    return &drainingContext->handOvers();
}

void IoService::runFollowUps()
{
    if (drainingContext != nullptr) {
        drainingContext->handOvers().runFollowUps();
    }
}

bool IoService::runAfterHandler(void (*work)(void*), void* argument)
{
    if (!drivenByService) {
        return false;
    }
    afterHandler.push_back(AfterHandler{work, argument});
    return true;
}

void IoService::run(Context& io)
{
    // The execution context's own run, one handler at a time, so that the
    // thread can drain its hand-overs and look at its awake request between
    // handlers. Like run it ends when the context is stopped or runs out of
    // work.
    using Clock = std::chrono::steady_clock;
    // A wait for a hand-over that the window did not cover, still to be
    // measured: when it began and the count it began from.
    std::optional<std::pair<Clock::time_point, uint32_t>> unanswered;
    drivenByService = true;
    runningContext = &io;
    afterHandler.reserve(8);
    struct Finish {
        IoService::Context& io;
        ~Finish()
        {
            runAfterHandlers();
            yieldRequested = false;
            // From now on a hand-over posts its wake-up, which runs once a
            // thread drives the context again.
            io.handOvers().leave();
            drivenByService = false;
            runningContext = nullptr;
        }
    } finish{io};
    while (!io.stopped()) {
        if (!io.handOvers().sleepIfEmpty()) {
            runHandOvers(io);
            continue;
        }
        const size_t ran = io.run_one();
        io.handOvers().awake();
        if (ran == 0) {
            break;
        }
        runAfterHandlers();
        runHandOvers(io);
        yieldIfAsked(io);
        if (unanswered && io.handOversPushed() != unanswered->second) {
            io.awakeSpin().learn(Clock::now() - unanswered->first);
            unanswered.reset();
        }
        if (!awakeRequested) {
            continue;
        }
        awakeRequested = false;
        // What is ready already runs first; then the wait touches no system
        // call, and a hand-over meanwhile needs no wake-up of the reactor. A
        // bounded number: handlers that keep posting more would hold the
        // hand-overs back. While some are still ready the loop runs them, one
        // at a time again, and waits once they are done.
        if (!runReady(io)) {
            awakeRequested = true;
            continue;
        }
        awakeRequested = false;
        const uint32_t seen = io.handOversPushed();
        const auto start = Clock::now();
        if (io.awakeSpin().spin([&io, seen] { return io.handOversPushed() != seen || io.stopped(); })) {
            io.awakeSpin().learn(Clock::now() - start);
            unanswered.reset();
        } else {
            unanswered.emplace(start, seen);
        }
    }
}

void IoService::stop()
{
    work_.reset();
    if (!thread_) {
        return;
    }
    if (isCurrentThread()) {
        std::thread finisher([state = state_]() {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (!state->cond.wait_until(lock, util::deadlineAfter(kStopGrace), [&] { return state->stopped; })) {
                lock.unlock();
                state->ioContext.forceStop();
            }
        });
        finisher.detach();
        thread_->detach();
        thread_.reset();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->cond.wait_until(lock, util::deadlineAfter(kStopGrace), [&] { return state_->stopped; })) {
            lock.unlock();
            state_->ioContext.forceStop();
        }
    }
    thread_->join();
    thread_.reset();
}

void IoService::releasePendingHandlers()
{
    if (thread_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->stopped) {
            return; // a detached thread may still be running
        }
    }
    state_->ioContext.releaseHandlers();
}

void IoService::restart()
{
    work_.emplace(boost::asio::make_work_guard(state_->ioContext));
    state_->ioContext.restart();
    state_->ioContext.handOvers().resume();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped = false;
    }
    thread_.emplace(&IoService::threadMain, state_, name_);
    threadId_ = thread_->get_id();
}

} // namespace velto
