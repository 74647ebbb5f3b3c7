/*
 * Runs one CoAP exchange over a library handle: the request payload goes in first, execute()
 * starts the request, and the getters read the response from the same handle.
 */
#include "coap_impl.hpp"

#include "future_impl.hpp"
#include "library_calls.hpp"

namespace velto::client {

CoapImpl::~CoapImpl() { velto_client_coap_free(coap_); }

void CoapImpl::setRequestPayload(int contentFormat, const std::vector<uint8_t>& payload)
{
    // The format is narrowed to 16 bits, so callers pass 0 to 65535.
    detail::throwIfFailed(velto_client_coap_set_request_payload(coap_, static_cast<uint16_t>(contentFormat),
                                                                payload.data(), payload.size()));
}

std::shared_ptr<FutureVoid> CoapImpl::execute()
{
    return startOperation(context_, [this](VeltoClientFuture* f) { velto_client_coap_execute(coap_, f); });
}

uint16_t CoapImpl::getResponseStatusCode()
{
    uint16_t status = 0;
    detail::throwIfFailed(velto_client_coap_get_response_status_code(coap_, &status));
    return status;
}

int CoapImpl::getResponseContentFormat()
{
    uint16_t format = 0;
    VeltoClientError ec = velto_client_coap_get_response_content_format(coap_, &format);
    // A response without a content format is a normal outcome. It gives -1, which no uint16_t can
    // equal, so 0 remains a real format.
    if (ec == VELTO_CLIENT_EC_NO_DATA) {
        return -1;
    }
    detail::throwIfFailed(ec);
    return format;
}

std::vector<uint8_t> CoapImpl::getResponsePayload()
{
    void* payload = nullptr;
    size_t length = 0;
    if (velto_client_coap_get_response_payload(coap_, &payload, &length) != VELTO_CLIENT_EC_OK || payload == nullptr) {
        return {};
    }
    const auto* bytes = static_cast<const uint8_t*>(payload);
    // Copied, so the result does not depend on the handle's lifetime.
    return std::vector<uint8_t>(bytes, bytes + length);
}

} // namespace velto::client
