#include "api_coap.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"

#include <coap/velto_coap_codec.h>
#include <coap_cpp/coap_error.hpp>
#include <util/common_error.hpp>

#include <cctype>
#include <locale>
#include <span>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

ApiCoap::ApiCoap(std::shared_ptr<ApiConnection> connection, int method, const char* path)
    : connection_(std::move(connection)), method_(method), path_(path)
{
}

int ApiCoap::methodNumber(const char* method)
{
    std::string lower = method;
    const std::locale locale;
    for (char& c : lower) {
        c = std::tolower(c, locale);
    }
    if (lower == "get") {
        return VELTO_COAP_CODE_GET;
    }
    if (lower == "post") {
        return VELTO_COAP_CODE_POST;
    }
    if (lower == "put") {
        return VELTO_COAP_CODE_PUT;
    }
    if (lower == "delete") {
        return VELTO_COAP_CODE_DELETE;
    }
    return 0;
}

std::shared_ptr<ApiCoap> ApiCoap::create(std::shared_ptr<ApiConnection> connection, const char* method,
                                         const char* path)
{
    int number = methodNumber(method);
    if (number == 0) {
        return nullptr;
    }
    auto object = std::allocate_shared<ApiCoap>(util::PoolAllocator<ApiCoap>(), std::move(connection), number, path);
    object->self_ = object;
    return object;
}

int ApiCoap::setPayload(uint16_t contentFormat, const void* payload, uint64_t length)
{
    auto context = getContext();
    if (context->isStopped()) {
        return VELTO_CLIENT_EC_STOPPED;
    }
    std::optional<boost::system::error_code> stored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handedOver_) {
            stored = storePayloadLocked(contentFormat, static_cast<const uint8_t*>(payload), length);
        }
    }
    if (stored) {
        return context->toClientError(*stored);
    }
    // Handed over: the core request holds the payload. The execution that
    // handed it over was queued first and has made it, unless it could not;
    // then the payload waits here for the next execution.
    return runSync(context, [self = shared_from_this(), contentFormat, payload, length]() -> boost::system::error_code {
        if (!self->request_) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            return self->storePayloadLocked(contentFormat, static_cast<const uint8_t*>(payload), length);
        }
        std::span<const uint8_t> bytes(static_cast<const uint8_t*>(payload), length);
        return self->request_->setPayload(contentFormat, length == 0 ? std::span<const uint8_t>() : bytes);
    });
}

boost::system::error_code ApiCoap::storePayloadLocked(uint16_t contentFormat, const uint8_t* payload,
                                                      uint64_t length)
{
    // As the core request takes a payload: once only; a length of 0 stores
    // none and leaves room for a later one; the content format is set
    // whenever the call succeeds.
    if (!requestPayload_.empty() || (length > 0 && payload == nullptr)) {
        return CommonError::invalid_state;
    }
    try {
        requestPayload_.assign(payload, payload + length);
    } catch (const std::bad_alloc&) {
        return CommonError::operation_failed;
    }
    contentFormat_ = contentFormat;
    return CommonError::ok;
}

void ApiCoap::execute(std::shared_ptr<ApiFuture> future)
{
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_coap_execute",
        {ApiArgument::pointer("coap", this), ApiArgument::pointer("future", future.get())});
    future->reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!executing_) {
            executing_ = true;
            handedOver_ = true;
            // Queued under the lock: a call that finds the request handed
            // over is queued after this execution and acts on it.
            postLater(getContext()->getCoreIoContext(),
                      [self = shared_from_this(), future = std::move(future), log = std::move(log)]() mutable {
                          self->start(std::move(future), std::move(log));
                      });
            return;
        }
    }
    // Decided here, so a refusal has resolved the future before the call returns.
    boost::system::error_code ec = CommonError::operation_in_progress;
    future->resolve(ec);
    log->logEndedWithErrorCode(ec);
}

boost::system::error_code ApiCoap::makeRequest()
{
    auto request = connection_->getConnection()->createCoapRequest(method_, path_);
    if (request->getRequest() == nullptr) {
        // No memory for the engine's record: the next execution tries again.
        return CommonError::operation_failed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (contentFormat_) {
        // Kept only with its payload: a request that could not take it is
        // dropped, and the payload stays for the next execution to try again.
        if (boost::system::error_code ec = request->setPayload(*contentFormat_, requestPayload_)) {
            return ec;
        }
    }
    request_ = std::move(request);
    requestPayload_ = std::vector<uint8_t>();
    return {};
}

void ApiCoap::start(std::shared_ptr<ApiFuture> future, std::shared_ptr<ApiCallLogger> log)
{
    if (!request_) {
        // A request without the payload the application set is not sent.
        if (boost::system::error_code ec = makeRequest()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                executing_ = false;
            }
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
            return;
        }
    }
    // The completion holds this object until it has run (or is dropped unrun).
    request_->asyncExecute([self = shared_from_this(), future = std::move(future), log = std::move(log)](
                               const boost::system::error_code& ec, coap::CoapResponse& response) {
        self->complete(ec, response, future, log);
    });
}

void ApiCoap::complete(const boost::system::error_code& ec, coap::CoapResponse& response,
                       const std::shared_ptr<ApiFuture>& future, const std::shared_ptr<ApiCallLogger>& log)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Observe notifications call again; only the first call ends the execution.
        if (!executing_) {
            return;
        }
        executing_ = false;
        if (!ec) {
            response_.emplace(response.getStatusCode(), response.getContentFormat(), response.getObserve(),
                              std::vector<uint8_t>());
            payload_ = response.takePayload();
        }
    }
    future->resolve(ec);
    log->logEndedWithErrorCode(ec);
}

template <typename Read>
int ApiCoap::readResponse(Read read)
{
    auto context = getContext();
    if (context->isStopped()) {
        return VELTO_CLIENT_EC_STOPPED;
    }
    boost::system::error_code ec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ec = read();
    }
    return context->toClientError(ec);
}

int ApiCoap::getResponseStatusCode(uint16_t* statusCode)
{
    return readResponse([this, statusCode]() -> boost::system::error_code {
        if (!response_) {
            return coap::CoapError::no_response;
        }
        *statusCode = response_->getStatusCode();
        return CommonError::ok;
    });
}

int ApiCoap::getResponseContentFormat(uint16_t* contentFormat)
{
    return readResponse([this, contentFormat]() -> boost::system::error_code {
        if (!response_) {
            return coap::CoapError::no_response;
        }
        if (response_->getContentFormat() < 0) {
            return coap::CoapError::no_content_type;
        }
        *contentFormat = static_cast<uint16_t>(response_->getContentFormat());
        return CommonError::ok;
    });
}

int ApiCoap::getResponsePayload(void** payload, uint64_t* length)
{
    return readResponse([this, payload, length]() -> boost::system::error_code {
        if (!response_) {
            return CommonError::invalid_state;
        }
        if (payload_.empty()) {
            return CommonError::no_data;
        }
        *payload = payload_.data();
        *length = payload_.size();
        return CommonError::ok;
    });
}

void ApiCoap::stop()
{
    {
        // Before its first execution there is nothing to stop (a request
        // stopped then is still sent when it is executed).
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handedOver_) {
            return;
        }
    }
    // The cancel's completion runs as the closure's follow-up, before this
    // thread wakes: the CoAP client delivers every completion due before it
    // looks at what to send, so a datagram still being sent does not hold
    // it back.
    postAndWait(getContext()->getCoreIoContext(), [self = shared_from_this()]() {
        if (self->request_) {
            self->request_->stop();
        }
    });
}

void ApiCoap::free()
{
    // Queued behind every earlier call on the handle: an execution still
    // running then ends now, with STOPPED, as a stop would end it (its
    // completion holds the object until it has run); an answered one has
    // nothing to stop. The application's reference ends with the closure,
    // on the core thread.
    postLater(getContext()->getCoreIoContext(), [self = std::move(self_)]() {
        if (self->request_) {
            self->request_->stop();
        }
    });
}

} // namespace velto::api

using velto::api::ApiCoap;
using velto::api::ApiConnection;
using velto::api::ApiFuture;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientCoap* velto_client_coap_new(VeltoClientConnection* connection, const char* method, const char* path)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(
        c->getContext(), "velto_client_coap_new",
        {ApiArgument::pointer("connection", connection), velto::apilog::cStringArgument("method", method),
         velto::apilog::cStringArgument("path", path)});
    VeltoClientCoap* handle = nullptr;
    if (method != nullptr && path != nullptr) {
        auto object = ApiCoap::create(c->shared_from_this(), method, path);
        handle = object ? ApiCoap::toHandle(object.get()) : nullptr;
    }
    log->logEndedWithArgs({ApiArgument::pointer("coap", handle)});
    return handle;
}

VeltoClientError velto_client_coap_set_request_payload(VeltoClientCoap* coap, uint16_t contentFormat,
                                                       const void* payload, size_t payloadLength)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto log = ApiCallLogger::createAndLogCalled(
        c->getContext(), "velto_client_coap_set_request_payload",
        {ApiArgument::pointer("coap", coap), ApiArgument::unsignedNumber("contentFormat", contentFormat),
         ApiArgument::unsignedNumber("payloadLength", payloadLength)});
    int ec = c->setPayload(contentFormat, payload, payloadLength);
    log->logEndedWithStatus(ec);
    return ec;
}

void velto_client_coap_execute(VeltoClientCoap* coap, VeltoClientFuture* future)
{
    ApiCoap::fromHandle(coap)->execute(ApiFuture::refFromHandle(future));
}

VeltoClientError velto_client_coap_get_response_status_code(VeltoClientCoap* coap, uint16_t* statusCode)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_coap_get_response_status_code",
                                                 {ApiArgument::pointer("coap", coap)});
    int ec = c->getResponseStatusCode(statusCode);
    if (ec == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(ec, {ApiArgument::unsignedNumber("statusCode", *statusCode)});
    } else {
        log->logEndedWithStatus(ec);
    }
    return ec;
}

VeltoClientError velto_client_coap_get_response_content_format(VeltoClientCoap* coap, uint16_t* contentFormat)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_coap_get_response_content_format",
                                                 {ApiArgument::pointer("coap", coap)});
    int ec = c->getResponseContentFormat(contentFormat);
    if (ec == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(ec, {ApiArgument::unsignedNumber("contentType", *contentFormat)});
    } else {
        log->logEndedWithStatus(ec);
    }
    return ec;
}

VeltoClientError velto_client_coap_get_response_payload(VeltoClientCoap* coap, void** payload, size_t* payloadLength)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_coap_get_response_payload",
                                                 {ApiArgument::pointer("coap", coap)});
    uint64_t length = 0;
    int ec = c->getResponsePayload(payload, &length);
    if (ec == VELTO_CLIENT_EC_OK) {
        *payloadLength = static_cast<size_t>(length);
        log->logEndedWithStatusAndArgs(ec, {ApiArgument::unsignedNumber("payloadLength", length)});
    } else {
        log->logEndedWithStatus(ec);
    }
    return ec;
}

void velto_client_coap_stop(VeltoClientCoap* coap)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_coap_stop",
                                                 {ApiArgument::pointer("coap", coap)});
    c->stop();
    log->logEnded();
}

void velto_client_coap_free(VeltoClientCoap* coap)
{
    ApiCoap* c = ApiCoap::fromHandle(coap);
    auto context = c->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_coap_free", {ApiArgument::pointer("coap", coap)});
    c->free();
    log->logEnded();
}

} // extern "C"
