/*
 * Implements a reusable result slot that one thread resolves and others poll, sleep on or attach a
 * callback to. An operation resets the future, starts its work and later resolves it, which wakes
 * the sleepers and posts a waiting callback to the callback thread. One mutex guards the result,
 * the callback and the count of sleepers, while the sleeping itself is done on a futex word
 * outside that lock. A future owns a reference to itself until it is freed, and running operations
 * hold their own.
 */
#include "api_future.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

ApiFuture::ApiFuture(std::shared_ptr<ApiContext> context) : context_(std::move(context)) {}

// The caller holds mutex_, which keeps the flag and the result consistent with each other. A
// pending future is reported as an error code, not as a separate state.
VeltoClientError ApiFuture::mappedLocked()
{
    if (!resolved_) {
        return VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED;
    }
    return context_->toClientError(result_);
}

VeltoClientError ApiFuture::errorCode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mappedLocked();
}

void ApiFuture::sleepLocked(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline)
{
    // The loop tests the flag after every return from the futex, so signals, spurious wake-ups and
    // timeouts need no separate handling. The flag is tested before the deadline, so a resolution
    // that arrives together with the timeout still counts.
    while (!resolved_) {
        timespec until{};
        if (deadline != nullptr) {
            if (std::chrono::steady_clock::now() >= *deadline) {
                return;
            }
            // The steady clock is the monotonic clock that the futex's
            // absolute timeout is measured on.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
            // Splits the deadline into seconds and the remainder: 12500000000 ns becomes tv_sec 12
            // and tv_nsec 500000000.
            until.tv_sec = static_cast<time_t>(ns / 1000000000);
            until.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // Read under the lock: a resolution after it moves the word, so
        // the sleep below cannot miss it.
        const uint32_t seen = wakeups_.load(std::memory_order_relaxed);
        // Counted before the lock is released, so a resolver that takes the lock next knows it has
        // somebody to wake.
        waiters_++;
        lock.unlock();
        // The kernel sleeps only if the word still equals seen. If seen is 5 and a resolver moves
        // the word to 6 just after the unlock, the call returns at once and the loop finds the
        // future resolved. The bitset form is used because its timeout is absolute, so a repeated
        // sleep can reuse the same deadline; matching any bit lets a plain wake reach it.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wakeups_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        lock.lock();
        waiters_--;
    }
}

VeltoClientError ApiFuture::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    sleepLocked(lock, nullptr);
    return mappedLocked();
}

// Zero or a negative duration does not sleep and just reports the current state. When the time
// runs out the result is VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED, the same as for a poll.
VeltoClientError ApiFuture::timedWait(int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!resolved_ && milliseconds > 0) {
        const auto deadline = util::deadlineAfter(std::chrono::milliseconds(milliseconds));
        sleepLocked(lock, &deadline);
    }
    return mappedLocked();
}

// Prepares the future for its next operation. It also forgets the callback, so an application must
// attach one after starting the operation, not before. The sleeper count and the futex word stay
// as they are, since they belong to threads that may still be inside sleepLocked.
void ApiFuture::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    resolved_ = false;
    result_ = make_error_code(CommonError::ok);
    callback_ = nullptr;
    userData_ = nullptr;
}

void ApiFuture::postCallbackLocked(VeltoClientFutureCallback callback, void* userData)
{
    // Mapped now, while the lock is held, so a reset before the callback runs cannot change the
    // code it receives.
    VeltoClientError mapped = mappedLocked();
    // Keeps the future alive until the callback has run, even if the application frees the handle
    // in the meantime.
    auto self = shared_from_this();
    // Dropped unrun when the callback thread has stopped for good.
    context_->postCallback([self, callback, mapped, userData]() {
        auto log = ApiCallLogger::createAndLogCalled(
            self->context_, "velto_client_future_resolve_callback",
            {ApiArgument::pointer("future", self.get()),
             ApiArgument::textValue("error", velto_client_error_get_string(mapped)),
             ApiArgument::pointer("data", userData)});
        // Runs on the callback thread without mutex_, so the callback can call back into this
        // future.
        callback(toHandle(self.get()), mapped, userData);
        log->logEnded();
    });
}

void ApiFuture::resolve(const boost::system::error_code& ec)
{
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resolved_ = true;
        result_ = ec;
        // Remembered under the lock because the wake-up comes after it. With no sleepers the word
        // is not moved and the system call is skipped; with three, one increment serves them all.
        waiting = waiters_ > 0;
        if (waiting) {
            wakeups_.fetch_add(1, std::memory_order_relaxed);
        }
        if (callback_ != nullptr) {
            auto callback = callback_;
            auto userData = userData_;
            // Cleared before posting, so a callback fires once for each time it is set, even if
            // the future is resolved again.
            callback_ = nullptr;
            userData_ = nullptr;
            postCallbackLocked(callback, userData);
        }
    }
    if (waiting) {
        // Outside the lock, so a woken waiter does not block again on it; the
        // resolver holds this object, so it is still here.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wakeups_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
                0);
        // A woken waiter usually makes its next call at once (a CoAP
        // request after a CoAP request); made before this thread has gone
        // back to its reactor, that call needs no wake-up of it.
        IoService::yieldToWoken();
    }
}

// Attaches a callback, replacing one that is still pending. On a future that is already resolved
// it is posted right away instead of stored.
int ApiFuture::setCallback(VeltoClientFutureCallback callback, void* userData)
{
    auto self = shared_from_this();
    return runSyncInt(context_, [self, callback, userData]() -> int {
        // Checked again because the context may have been stopped between runSyncInt's own check
        // and this closure's turn on the core thread.
        if (self->context_->isStopped()) {
            return VELTO_CLIENT_EC_STOPPED;
        }
        // The same lock as in resolve, so the two cannot miss each other: either resolve finds the
        // stored callback, or this finds the future resolved.
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->resolved_) {
            self->callback_ = callback;
            self->userData_ = userData;
        } else {
            self->postCallbackLocked(callback, userData);
        }
        return VELTO_CLIENT_EC_OK;
    });
}

} // namespace velto::api

using velto::api::ApiContext;
using velto::api::ApiFuture;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

namespace {

// The future's status calls hold it for their whole length.
template <typename Call>
VeltoClientError futureStatus(VeltoClientFuture* future, const char* function, Call call)
{
    // The temporary shared pointer lives until the full expression ends, so a free from another
    // thread during a long wait does not destroy the future under it.
    return velto::apilog::loggedStatus(*ApiFuture::refFromHandle(future), function,
                                       ApiArgument::pointer("future", future), std::move(call));
}

} // namespace

extern "C" {

VeltoClientFuture* velto_client_future_new(VeltoClient* client)
{
    ApiContext* raw = ApiContext::fromHandle(client);
    auto context = raw->shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_future_new",
                                                 {ApiArgument::pointer("context", client)});
    // Empty once the client has been freed, even if other owners still keep the context alive. No
    // future is made then and the caller gets null.
    auto self = context->getSelf();
    if (!self) {
        log->logEndedWithArgs({ApiArgument::pointer("future", nullptr)});
        return nullptr;
    }
    auto future = std::make_shared<ApiFuture>(self);
    // This is the reference the handle stands for; velto_client_future_free gives it up.
    future->setSelf(future);
    log->logEndedWithArgs({ApiArgument::pointer("future", future.get())});
    return ApiFuture::toHandle(future.get());
}

void velto_client_future_free(VeltoClientFuture* future)
{
    // Keeps the object alive past dropSelf so the call can still be logged. An operation that
    // captured the future keeps it longer still and can resolve it after the free.
    auto f = ApiFuture::refFromHandle(future);
    auto log = ApiCallLogger::createAndLogCalled(f->getContext(), "velto_client_future_free",
                                                 {ApiArgument::pointer("future", future)});
    f->dropSelf();
    log->logEnded();
}

VeltoClientError velto_client_future_ready(VeltoClientFuture* future)
{
    // Returns the outcome, not a yes or no: a future that has failed reports its error here, and a
    // pending one reports FUTURE_NOT_RESOLVED.
    return futureStatus(future, "velto_client_future_ready", [](ApiFuture& f) { return f.ready(); });
}

VeltoClientError velto_client_future_error_code(VeltoClientFuture* future)
{
    return futureStatus(future, "velto_client_future_error_code", [](ApiFuture& f) { return f.errorCode(); });
}

VeltoClientError velto_client_future_wait(VeltoClientFuture* future)
{
    return futureStatus(future, "velto_client_future_wait", [](ApiFuture& f) { return f.wait(); });
}

VeltoClientError velto_client_future_timed_wait(VeltoClientFuture* future, int64_t durationMilliseconds)
{
    return futureStatus(future, "velto_client_future_timed_wait",
                        [durationMilliseconds](ApiFuture& f) { return f.timedWait(durationMilliseconds); });
}

void velto_client_future_set_callback(VeltoClientFuture* future, VeltoClientFutureCallback callback, void* userData)
{
    auto f = ApiFuture::refFromHandle(future);
    auto log = ApiCallLogger::createAndLogCalled(
        f->getContext(), "velto_client_future_set_callback",
        {ApiArgument::pointer("future", future), ApiArgument::pointer("callback", reinterpret_cast<void*>(callback)),
         ApiArgument::pointer("data", userData)});
    // The status is dropped because this function returns nothing. After a stop the callback is
    // not registered, and a caller that needs to know uses velto_client_future_set_callback2.
    f->setCallback(callback, userData);
    log->logEnded();
}

VeltoClientError velto_client_future_set_callback2(VeltoClientFuture* future, VeltoClientFutureCallback callback,
                                                   void* userData)
{
    auto f = ApiFuture::refFromHandle(future);
    auto log = ApiCallLogger::createAndLogCalled(
        f->getContext(), "velto_client_future_set_callback2",
        {ApiArgument::pointer("future", future), ApiArgument::pointer("callback", reinterpret_cast<void*>(callback)),
         ApiArgument::pointer("data", userData)});
    // The status tells whether the callback was accepted, not how the operation ended; that code
    // goes to the callback itself.
    int ec = f->setCallback(callback, userData);
    log->logEnded();
    return ec;
}

} // extern "C"
