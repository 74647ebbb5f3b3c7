#pragma once

#include "coap_response.hpp"

#include <coap/velto_coap_client.h>

#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto::coap {

class CoapClientImpl;

// One CoAP request of a client. While it runs it holds itself, so its creator
// may drop it; the completion runs once with the final result (or once per
// notification for an Observe registration, then once more at the end).
class CoapRequest : public std::enable_shared_from_this<CoapRequest> {
public:
    // The response is the completion's to keep: it may move the payload out.
    using CompletionHandler = std::function<void(const boost::system::error_code&, CoapResponse&)>;

    explicit CoapRequest(std::shared_ptr<CoapClientImpl> client);
    ~CoapRequest();
    CoapRequest(const CoapRequest&) = delete;
    CoapRequest& operator=(const CoapRequest&) = delete;

    // Method 2 POST, 3 PUT, 4 DELETE, anything else GET; the path is split on
    // '/' with empty segments dropped.
    void init(int method, const std::string& path);

    // Copies the payload and sets the Content-Format. An empty payload stores
    // nothing and leaves room for a later one.
    boost::system::error_code setPayload(uint16_t contentFormat, std::span<const uint8_t> payload);

    // The completion runs later on the client's I/O thread, never inside this call.
    // Each execution is an exchange of its own: one after an ended execution
    // goes out with a new message id and token.
    void asyncExecute(CompletionHandler handler);

    // A running request then completes with CommonError::stopped; a request
    // that was never executed is not affected.
    void stop();

    void setResponseTimeout(uint32_t milliseconds);

    // For Observe, deregistration and non-confirmable marking by the carrier's users.
    velto_coap_client_request* getRequest() { return request_; }

private:
    friend class CoapClientImpl;

    static void requestCallback(velto_coap_client_request* request, void* userData);
    // Before an execution: an engine request whose exchange has ended is
    // replaced by a new one with what the caller set on it (the engine keeps
    // a request's message id and token, and a peer answers a message id it
    // has seen from what it kept: a stale answer, or for a separate response
    // only its acknowledgment again). False when the new one cannot be made;
    // the old one then stays.
    bool renewIfEnded();
    void handleCompletion(velto_coap_client_request* request);

    CompletionHandler completion_;
    // The path's segments, each ended by a zero byte, and the engine's
    // pointers to them: one buffer, no allocation for a short path.
    std::string segments_;
    boost::container::small_vector<const char*, 8> segmentPointers_;
    std::shared_ptr<CoapClientImpl> client_;
    velto_coap_client_request* request_ = nullptr;
    std::shared_ptr<CoapRequest> self_;
};

} // namespace velto::coap
