#pragma once

#include <velto_client.h>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velto::api {

class ApiContext;

// The object behind a VeltoClientFuture handle.
class ApiFuture : public std::enable_shared_from_this<ApiFuture> {
public:
    explicit ApiFuture(std::shared_ptr<ApiContext> context);
    virtual ~ApiFuture() = default;

    static VeltoClientFuture* toHandle(ApiFuture* f) { return reinterpret_cast<VeltoClientFuture*>(f); }
    static ApiFuture* fromHandle(VeltoClientFuture* f) { return reinterpret_cast<ApiFuture*>(f); }
    // An owning reference to the object behind a handle.
    static std::shared_ptr<ApiFuture> refFromHandle(VeltoClientFuture* f) { return fromHandle(f)->shared_from_this(); }

    virtual VeltoClientError errorCode();
    virtual VeltoClientError wait();
    virtual VeltoClientError timedWait(int64_t milliseconds);
    virtual int setCallback(VeltoClientFutureCallback callback, void* userData);
    virtual VeltoClientError ready() { return errorCode(); }

    void reset();
    void resolve(const boost::system::error_code& ec);

    std::shared_ptr<ApiFuture> getSelf() { return self_; }
    void setSelf(std::shared_ptr<ApiFuture> self) { self_ = std::move(self); }
    void dropSelf() { self_.reset(); }
    const std::shared_ptr<ApiContext>& getContext() const { return context_; }

private:
    VeltoClientError mappedLocked();
    // Posts the callback with the mapped code; called with the lock held.
    void postCallbackLocked(VeltoClientFutureCallback callback, void* userData);
    // Sleeps until resolved, or until the deadline when there is one; called
    // and returns with the lock held.
    void sleepLocked(std::unique_lock<std::mutex>& lock,
                     const std::chrono::steady_clock::time_point* deadline);

    std::mutex mutex_;
    bool resolved_ = false;
    // Threads sleeping in wait or timedWait; a resolution with none wakes nobody.
    uint32_t waiters_ = 0;
    // The word the sleepers wait on, moved by every resolution that has
    // sleepers: one system call to sleep and one to wake, where a condition
    // variable would add a wake for the mutex it takes back.
    std::atomic<uint32_t> wakeups_{0};
    boost::system::error_code result_;
    std::shared_ptr<ApiContext> context_;
    VeltoClientFutureCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::shared_ptr<ApiFuture> self_;
};

} // namespace velto::api
