#pragma once

#include "api_io_services.hpp"
#include "callback_logger.hpp"
#include "hand_off.hpp"

#include <context/context.hpp>
#include <util/block_pool.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/bind_allocator.hpp>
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

    // Takes the application's last reference to an API object that has to
    // end on the core thread but need not end at once: the core thread drops
    // it when it next runs an API step (dropReleased), so the caller does not
    // wait and does not wake that thread. False once the context is stopped
    // (nothing drops them any more); the caller then posts the release. True
    // with *wake set when enough have gathered that the caller should post a
    // dropReleased now.
    bool releaseLater(std::shared_ptr<void> object, bool* wake);
    // Core thread: drops what releaseLater took.
    void dropReleased();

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
    std::mutex releaseMutex_;
    bool releaseOpen_ = true;
    std::vector<std::shared_ptr<void>> released_;
    std::vector<std::shared_ptr<void>> dropping_;  // core thread
};

// Runs the closure on the thread of the io_context and waits. The closure is
// destroyed on that thread before the caller wakes, so nothing it holds
// outlives the call or ends on the caller's thread. A caller that was just
// answered often makes its next call at once, so the thread stays awake for
// it a moment.
template <typename Closure>
void postAndWait(IoService::Context& io, Closure&& closure)
{
    HandOff handOff;
    std::optional<std::decay_t<Closure>> held(std::in_place, std::forward<Closure>(closure));
    boost::asio::post(io, [&handOff, &held]() {
        (*held)();
        held.reset();
        IoService::stayAwake();
        handOff.done();
    });
    io.countHandOff();
    handOff.wait();
}

namespace detail {

template <typename Closure>
struct HandedClosure : IoService::HandOff {
    explicit HandedClosure(Closure&& c) : HandOff{&HandedClosure::run}, closure(std::move(c)) {}
    static void run(IoService::HandOff* work)
    {
        auto* self = static_cast<HandedClosure*>(work);
        self->closure();
        self->~HandedClosure();
        util::poolFree(self);
    }
    Closure closure;
};

} // namespace detail

// Runs the closure on the thread of the io_context later and returns at
// once. The memory for it comes from the block pool, so that a call made
// from an application thread allocates nothing for it. When that thread is
// yielding to the caller (a caller it has just answered, on one processor)
// the closure is handed to it directly.
template <typename Closure>
void postLater(IoService::Context& io, Closure&& closure)
{
    using Held = detail::HandedClosure<std::decay_t<Closure>>;
    if (io.yielding()) {
        if (void* block = util::poolAllocate(sizeof(Held))) {
            auto* held = new (block) Held(std::decay_t<Closure>(std::forward<Closure>(closure)));
            if (io.handOffWhileYielding(held)) {
                return;
            }
            boost::asio::post(io, boost::asio::bind_allocator(util::PoolAllocator<void>(), std::move(held->closure)));
            held->~Held();
            util::poolFree(held);
            return;
        }
    }
    boost::asio::post(io, boost::asio::bind_allocator(util::PoolAllocator<void>(), std::forward<Closure>(closure)));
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
