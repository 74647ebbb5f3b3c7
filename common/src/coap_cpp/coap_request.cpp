/*
 * Wraps one engine request in a shared object with a single completion handler. init splits the
 * path and creates the engine request, the setters pass settings on to it, and asyncExecute hands
 * the object to the client. The engine reports back through requestCallback, which finds the
 * object from the raw pointer given at creation; handleCompletion then turns the engine's status
 * and response into an error code and a CoapResponse. The engine request borrows the path buffer
 * held here, so that buffer must stay unchanged while the request uses it.
 */
#include "coap_request.hpp"

#include "coap_client_impl.hpp"
#include "coap_error.hpp"

#include <util/common_error.hpp>

#include <algorithm>

namespace velto::coap {

namespace {

uint8_t methodCode(int method)
{
    switch (method) {
    case VELTO_COAP_CODE_POST:
    case VELTO_COAP_CODE_PUT:
    case VELTO_COAP_CODE_DELETE:
        // The cast cannot truncate, since only the three matched constants reach it: a method of
        // 258 gives GET, not the 2 that its low byte would be.
        return static_cast<uint8_t>(method);
    default:
        return VELTO_COAP_CODE_GET;
    }
}

// Copies what the engine holds into a response that stands on its own. A missing option becomes -1
// rather than 0, because 0 is a valid Content-Format and a valid Observe value.
CoapResponse makeResponse(const velto_coap_client_response* response)
{
    uint16_t contentFormat = 0;
    uint32_t observe = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    std::vector<uint8_t> payload;
    if (velto_coap_client_response_get_payload(response, &data, &length)) {
        payload.assign(data, data + length);
    }
    return CoapResponse(velto_coap_client_response_get_code(response),
                        velto_coap_client_response_get_content_format(response, &contentFormat) ? contentFormat : -1,
                        velto_coap_client_response_get_observe(response, &observe) ? static_cast<int32_t>(observe) : -1,
                        std::move(payload));
}

} // namespace

CoapRequest::CoapRequest(std::shared_ptr<CoapClientImpl> client) : client_(std::move(client)) {}

CoapRequest::~CoapRequest()
{
    // Runs before the members are destroyed, so client_ still keeps the engine alive and the
    // borrowed path segments still exist while the request is freed.
    velto_coap_client_request_free(request_);
}

void CoapRequest::init(int method, const std::string& path)
{
    // Every '/' becomes the end of a segment; empty segments are dropped.
    segments_.assign(path);
    // Gives the last segment its end. Without it find would return npos for a path such as "a",
    // end + 1 would wrap to 0 and the loop below would start over without end.
    segments_.push_back('/');
    std::replace(segments_.begin(), segments_.end(), '/', '\0');
    // Taken only once the buffer is complete: the engine borrows these pointers.
    segmentPointers_.clear();
    // For "/a//b/" the buffer is now seven characters long, with zero bytes at 0, 2, 3, 5 and 6;
    // pointers to offsets 1 and 4 are kept, and the empty segments at 0, 3 and 6 are passed over.
    for (size_t begin = 0; begin < segments_.size();) {
        const size_t end = segments_.find('\0', begin);
        if (end > begin) {
            segmentPointers_.push_back(segments_.c_str() + begin);
        }
        begin = end + 1;
    }
    velto_coap_client_request_free(request_);
    request_ = velto_coap_client_request_new(client_->engine(), methodCode(method), segmentPointers_.size(),
                                             segmentPointers_.data(), &CoapRequest::requestCallback, this, nullptr);
}

boost::system::error_code CoapRequest::setPayload(uint16_t contentFormat, std::span<const uint8_t> payload)
{
    if (request_ == nullptr) {
        return make_error_code(CommonError::operation_failed);
    }
    const int result = velto_coap_client_request_set_payload(request_, payload.data(), payload.size());
    if (result == VELTO_COAP_ERROR_INVALID_PARAMETER) {
        return make_error_code(CommonError::invalid_state);
    }
    if (result != VELTO_COAP_ERROR_OK) {
        return make_error_code(CommonError::operation_failed);
    }
    // Set only once the payload was accepted, so a refused second payload leaves the first one's
    // format in place.
    velto_coap_client_request_set_content_format(request_, contentFormat);
    return make_error_code(CoapError::ok);
}

bool CoapRequest::renewIfEnded()
{
    velto_coap_client_request* old = request_;
    if (old == nullptr || old->state != VELTO_COAP_CLIENT_REQUEST_FINISHED) {
        return true;
    }
    // Built beside the old request, which is freed only after its settings and payload have been
    // read; on a failure request_ still points to a whole request.
    velto_coap_client_request* fresh =
        velto_coap_client_request_new(client_->engine(), old->method, old->segmentCount, old->segments,
                                      &CoapRequest::requestCallback, this, old->connection);
    if (fresh == nullptr) {
        return false;
    }
    if (old->payloadLength > 0 &&
        velto_coap_client_request_set_payload(fresh, old->payload, old->payloadLength) != VELTO_COAP_ERROR_OK) {
        velto_coap_client_request_free(fresh);
        return false;
    }
    if (old->hasContentFormat) {
        velto_coap_client_request_set_content_format(fresh, old->contentFormat);
    }
    if (old->type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        velto_coap_client_request_set_nonconfirmable(fresh);
    }
    if (old->observe) {
        velto_coap_client_request_set_observe(fresh);
    }
    fresh->responseTimeout = old->responseTimeout;
    velto_coap_client_request_free(old);
    request_ = fresh;
    return true;
}

void CoapRequest::asyncExecute(CompletionHandler handler)
{
    client_->execute(shared_from_this(), std::move(handler));
}

void CoapRequest::stop()
{
    if (request_ != nullptr) {
        velto_coap_client_request_cancel(request_);
    }
}

void CoapRequest::setResponseTimeout(uint32_t milliseconds)
{
    if (request_ != nullptr) {
        velto_coap_client_request_set_response_timeout(request_, milliseconds);
    }
}

void CoapRequest::requestCallback(velto_coap_client_request* request, void* userData)
{
    static_cast<CoapRequest*>(userData)->handleCompletion(request);
}

void CoapRequest::handleCompletion(velto_coap_client_request* request)
{
    const int status = velto_coap_client_request_get_status(request);
    const velto_coap_client_response* response = velto_coap_client_request_get_response(request);

    if (status == VELTO_COAP_CLIENT_STATUS_NOTIFICATION) {
        // The observation goes on: the completion and the self-reference
        // stay. It runs from a copy, since it may replace itself or end the
        // request (and this object) before it returns; nothing here is
        // touched after it.
        if (completion_) {
            auto completion = completion_;
            CoapResponse notification = makeResponse(response);
            completion(make_error_code(CoapError::ok), notification);
        }
        return;
    }

    boost::system::error_code ec;
    CoapResponse result;
    switch (status) {
    // OK means that a response arrived, whatever its code: a 4.04 also completes without an error,
    // and the caller sees 404 as the status.
    case VELTO_COAP_CLIENT_STATUS_OK:
        if (response != nullptr) {
            ec = make_error_code(CoapError::ok);
            result = makeResponse(response);
        } else {
            ec = make_error_code(CoapError::no_response);
        }
        break;
    case VELTO_COAP_CLIENT_STATUS_TIMEOUT:
        ec = make_error_code(CoapError::timed_out);
        break;
    case VELTO_COAP_CLIENT_STATUS_STOPPED:
        ec = make_error_code(CommonError::stopped);
        break;
    case VELTO_COAP_CLIENT_STATUS_TOO_LARGE:
        ec = make_error_code(CoapError::response_too_large);
        break;
    case VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE:
        ec = make_error_code(CommonError::bad_response);
        break;
    default:
        ec = make_error_code(CoapError::no_response);
        break;
    }
    // Taken out before it runs, so a completion that executes this request again does not have its
    // new handler overwritten or cleared here.
    auto completion = std::move(completion_);
    // A moved-from std::function is left in an unspecified state; the assignment makes it empty
    // for certain.
    completion_ = nullptr;
    // Released only after the completion has returned; this may destroy us.
    auto self = std::move(self_);
    if (completion) {
        completion(ec, result);
    }
}

} // namespace velto::coap
