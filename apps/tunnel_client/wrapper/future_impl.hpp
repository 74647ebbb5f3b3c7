// The futures of the layer over library futures: wait, callback, and the
// hand-on of a future that is dropped while its operation still runs.
#pragma once

#include "library_calls.hpp"
#include "velto_client_objects.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace velto::client {

class CallbackFunction : public FutureCallback {
public:
    explicit CallbackFunction(std::function<void(Status)> function) : function_(std::move(function)) {}
    // An empty function throws std::bad_function_call.
    void run(Status status) override { function_(status); }

private:
    std::function<void(Status)> function_;
};

namespace detail {

// What the three kinds of future share: the library future, the data that
// the running operation uses (Data, shared with an heir), the self reference
// held while a library callback is pending, and whether the future is known
// to have resolved.
template <typename Impl, typename Abstract, typename Data>
class FutureImplBase : public Abstract, public std::enable_shared_from_this<Impl> {
public:
    using Future::callback;

    FutureImplBase(VeltoClientFuture* future, Data data) : future_(future), data_(std::move(data)) {}
    FutureImplBase(const FutureImplBase&) = delete;
    FutureImplBase& operator=(const FutureImplBase&) = delete;

    // Never blocks. A future whose operation may still run is handed on to
    // an heir that holds itself, and with it the handle and the operation's
    // data, until the library resolves it.
    ~FutureImplBase() override
    {
        if (settled_ || velto_client_future_error_code(future_) != VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
            velto_client_future_free(future_);
            return;
        }
        if (heir_) {
            // The library refused the heir's callback (its context stopped)
            // yet the operation has not ended: keeping the handle is safe,
            // freeing memory the library may still write into is not.
            return;
        }
        auto heir = std::make_shared<Impl>(future_, data_);
        heir->heir_ = true;
        heir->callback(std::make_shared<CallbackFunction>([](Status) {}));
    }

    void callback(std::shared_ptr<FutureCallback> cb) override
    {
        std::shared_ptr<Impl> self = this->shared_from_this();
        callback_ = std::move(cb);
        self_ = std::move(self);
        Impl* impl = static_cast<Impl*>(this);
        if (velto_client_future_set_callback2(future_, &FutureImplBase::trampoline, impl) != VELTO_CLIENT_EC_OK) {
            // Nothing will ever run the callback, so nothing may keep the
            // object alive for it. This may be the last reference.
            callback_.reset();
            std::shared_ptr<Impl> drop = std::move(self_);
        }
    }

    VeltoClientFuture* handle() const { return future_; }

protected:
    void waitSettled()
    {
        velto_client_future_wait(future_);
        settled_ = true;
    }
    void throwUnlessOk() { throwIfFailed(velto_client_future_error_code(future_)); }

    VeltoClientFuture* future_;
    Data data_;
    std::shared_ptr<Impl> self_;
    std::shared_ptr<FutureCallback> callback_;
    std::atomic<bool> settled_{false};

private:
    // On the library's callback thread.
    static void trampoline(VeltoClientFuture*, VeltoClientError ec, void* userData)
    {
        Impl* impl = static_cast<Impl*>(userData);
        impl->settled_ = true;
        // Released on return, which may destroy the object; a callback that
        // registers itself again from run() sets a new self reference.
        std::shared_ptr<Impl> self = std::move(impl->self_);
        std::shared_ptr<FutureCallback> cb = impl->callback_;
        if (cb) {
            cb->run(Status(ec));
        }
    }

    bool heir_ = false;
};

} // namespace detail

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class FutureVoidImpl : public detail::FutureImplBase<FutureVoidImpl, FutureVoid, SharedBytes> {
public:
    // keepAlive: the bytes the operation reads (a stream write), or empty.
    explicit FutureVoidImpl(VeltoClientFuture* future, SharedBytes keepAlive = nullptr)
        : FutureImplBase(future, std::move(keepAlive))
    {
    }
    bool timedWait(int milliseconds) override;
    void waitForResult() override;
    void getResult() override;
};

// Where a stream read puts its bytes and their count.
struct ReadTarget {
    std::shared_ptr<std::vector<uint8_t>> buffer;
    std::shared_ptr<size_t> length;
};

class FutureBufferImpl : public detail::FutureImplBase<FutureBufferImpl, FutureBuffer, ReadTarget> {
public:
    FutureBufferImpl(VeltoClientFuture* future, ReadTarget target) : FutureImplBase(future, std::move(target)) {}
    std::vector<uint8_t> waitForResult() override;
    std::vector<uint8_t> getResult() override;
};

// The cell the library writes a new mDNS result into. A result that nobody
// took is freed with the cell.
struct MdnsResultSlot {
    MdnsResultSlot() = default;
    MdnsResultSlot(const MdnsResultSlot&) = delete;
    MdnsResultSlot& operator=(const MdnsResultSlot&) = delete;
    ~MdnsResultSlot();
    VeltoClientMdnsResult* result = nullptr;
};

class FutureMdnsResultImpl
    : public detail::FutureImplBase<FutureMdnsResultImpl, FutureMdnsResult, std::shared_ptr<MdnsResultSlot>> {
public:
    FutureMdnsResultImpl(VeltoClientFuture* future, std::shared_ptr<MdnsResultSlot> slot)
        : FutureImplBase(future, std::move(slot))
    {
    }
    std::shared_ptr<MdnsResult> waitForResult() override;
    // The result goes to the first caller; a second one gets
    // VELTO_CLIENT_EC_INVALID_STATE.
    std::shared_ptr<MdnsResult> getResult() override;
};

// Starts an operation with a fresh future of the context and hands the
// future back at once.
template <typename Start>
std::shared_ptr<FutureVoid> startOperation(VeltoClient* context, Start start, SharedBytes keepAlive = nullptr)
{
    auto future = std::make_shared<FutureVoidImpl>(detail::newLibraryFuture(context), std::move(keepAlive));
    start(future->handle());
    return future;
}

} // namespace velto::client
