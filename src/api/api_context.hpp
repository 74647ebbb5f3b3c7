#pragma once

#include "api_io_services.hpp"
#include "callback_logger.hpp"
#include "caller_wait.hpp"

#include <context/context.hpp>
#include <util/hand_over_work.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto::api {

// The object behind a VeltoClient handle.
class ApiContext : public std::enable_shared_from_this<ApiContext> {
public:
    ApiContext();
    ~ApiContext();
    ApiContext(const ApiContext&) = delete;
    ApiContext& operator=(const ApiContext&) = delete;

    static VeltoClient* toHandle(ApiContext* context) { return reinterpret_cast<VeltoClient*>(context); }
    static ApiContext* fromHandle(VeltoClient* client) { return reinterpret_cast<ApiContext*>(client); }

    int stop();
    int free();
    bool isStopped();
    VeltoClientError toClientError(const boost::system::error_code& ec);

    std::shared_ptr<ApiContext> getSelf() { return self_; }
    void setSelf(std::shared_ptr<ApiContext> self) { self_ = std::move(self); }

    const std::shared_ptr<CallbackLogger>& getCallbackLogger() const { return callbackLogger_; }
    std::shared_ptr<log::Logger> getLogger() const { return logger_; }
    context::Context& getContext() { return context_; }
    IoService::Context& getCoreIoContext() { return ioServices_.core()->getIoContext(); }
    IoService::Context& getCallbackIoContext() { return ioServices_.callbacks()->getIoContext(); }
    bool isCallbackThread() const { return ioServices_.callbacks()->isCurrentThread(); }
    std::atomic<uint32_t>& getCallCounter() { return callCounter_; }
    // Posts a future callback; dropped once the callback thread has stopped.
    bool postCallback(std::function<void()> handler) { return ioServices_.postCallback(std::move(handler)); }

    VeltoClientError createPrivateKey(char** key);
    void setAndroidWifiNetworkHandle(uint64_t networkHandle);

private:
    std::shared_ptr<ApiContext> self_;
    std::shared_ptr<CallbackLogger> callbackLogger_;
    std::shared_ptr<log::Logger> logger_;
    ApiIoServices ioServices_;
    util::ObjectTracker objectTracker_;
    context::Context context_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::atomic<uint32_t> callCounter_{0};
};

// Every call from an application thread reaches the core thread through
// its context's hand-over queue (IoService::Context::handOver), those that
// wait for their closure (postAndWait) and those that do not (postLater)
// alike: the closures that one application thread issues run on the core
// thread in the order it issued them, and each acts on the state that the
// closures before it left, whichever thread issued those. A call that
// returns before its closure has run is safe only when it queues that
// closure while it still holds what orders it against the other calls on
// its handle (ApiCoap::execute).

namespace detail {

template <typename Closure>
struct WaitedClosure : HandOverQueue::Work {
    explicit WaitedClosure(Closure&& c) : Work{&WaitedClosure::finish}, closure(std::in_place, std::move(c)) {}
    static void finish(HandOverQueue::Work* work, bool run)
    {
        auto* self = static_cast<WaitedClosure*>(work);
        if (run) {
            (*self->closure)();
            // What the closure left for after itself (a refusal it posted)
            // has run when the caller wakes.
            IoService::runFollowUps();
            // A caller that was just answered often makes its next call at
            // once, so the thread stays awake for it a moment.
            IoService::stayAwake();
        }
        self->closure.reset();
        // The caller may return at once and take this record with it.
        self->answer.done();
    }
    std::optional<Closure> closure;
    CallerWait answer;
};

} // namespace detail

// Runs the closure on the thread of the io_context and waits. The closure is
// destroyed on that thread before the caller wakes, so nothing it holds
// outlives the call or ends on the caller's thread. The record lives on the
// caller's stack.
template <typename Closure>
void postAndWait(IoService::Context& io, Closure&& closure)
{
    detail::WaitedClosure<std::decay_t<Closure>> work(std::decay_t<Closure>(std::forward<Closure>(closure)));
    io.handOver(&work);
    work.answer.wait();
}

// Runs the closure on the thread of the io_context later and returns at
// once; the closure is destroyed there too. Its memory comes from the block
// pool, so that a call made from an application thread allocates nothing
// for it.
template <typename Closure>
void postLater(IoService::Context& io, Closure&& closure)
{
    io.handOver(util::makePooledWork(std::forward<Closure>(closure)));
}

// Runs the closure on the core thread and waits. The first two refuse once
// the context is stopped (VELTO_CLIENT_EC_STOPPED); the last always runs.
template <typename Closure>
VeltoClientError runSync(const std::shared_ptr<ApiContext>& context, Closure&& closure)
{
    if (context->isStopped()) {
        return VELTO_CLIENT_EC_STOPPED;
    }
    boost::system::error_code result;
    postAndWait(context->getCoreIoContext(),
                [&result, closure = std::forward<Closure>(closure)]() mutable { result = closure(); });
    return context->toClientError(result);
}

template <typename Closure>
int runSyncInt(const std::shared_ptr<ApiContext>& context, Closure&& closure)
{
    if (context->isStopped()) {
        return VELTO_CLIENT_EC_STOPPED;
    }
    int result = 0;
    postAndWait(context->getCoreIoContext(),
                [&result, closure = std::forward<Closure>(closure)]() mutable { result = closure(); });
    return result;
}

template <typename Closure>
void runSyncVoid(const std::shared_ptr<ApiContext>& context, Closure&& closure)
{
    postAndWait(context->getCoreIoContext(), std::forward<Closure>(closure));
}

} // namespace velto::api
