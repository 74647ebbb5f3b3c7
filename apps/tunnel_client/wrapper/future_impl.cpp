/*
 * Waits for library futures and turns their outcome into a value or an exception. Each
 * waitForResult() blocks until the future resolves and then leaves the error check and the result
 * to getResult().
 */
#include "future_impl.hpp"

#include "mdns_impl.hpp"

namespace velto::client {

void Future::callback(std::function<void(Status)> function)
{
    std::shared_ptr<FutureCallback> cb = std::make_shared<CallbackFunction>(std::move(function));
    callback(std::move(cb));
}

bool FutureVoidImpl::timedWait(int milliseconds)
{
    VeltoClientError ec = velto_client_future_timed_wait(future_, milliseconds);
    if (ec == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
        return false;
    }
    if (ec == VELTO_CLIENT_EC_COULD_BLOCK) {
        throw VeltoException(ec);
    }
    // Set before the throw, since a failed operation has resolved too and the destructor may free
    // its handle. The two codes above leave it unset.
    settled_ = true;
    detail::throwIfFailed(ec);
    return true;
}

void FutureVoidImpl::waitForResult()
{
    waitSettled();
    getResult();
}

void FutureVoidImpl::getResult() { throwUnlessOk(); }

std::vector<uint8_t> FutureBufferImpl::waitForResult()
{
    waitSettled();
    return getResult();
}

std::vector<uint8_t> FutureBufferImpl::getResult()
{
    throwUnlessOk();
    // Cuts the buffer to the count the read stored: 1024 bytes with a count of 5 become 5.
    data_.buffer->resize(*data_.length);
    return *data_.buffer;
}

MdnsResultSlot::~MdnsResultSlot()
{
    if (result != nullptr) {
        velto_client_mdns_result_free(result);
    }
}

std::shared_ptr<MdnsResult> FutureMdnsResultImpl::waitForResult()
{
    waitSettled();
    return getResult();
}

std::shared_ptr<MdnsResult> FutureMdnsResultImpl::getResult()
{
    throwUnlessOk();
    if (data_->result == nullptr) {
        throw VeltoException(VELTO_CLIENT_EC_INVALID_STATE);
    }
    VeltoClientMdnsResult* result = data_->result;
    // Emptying the slot passes ownership on; otherwise its destructor would free the result a
    // second time.
    data_->result = nullptr;
    return std::make_shared<MdnsResultImpl>(result);
}

} // namespace velto::client
