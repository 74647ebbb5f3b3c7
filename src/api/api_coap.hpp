#pragma once

#include "api_connection.hpp"

#include <velto_client.h>

#include <coap_cpp/coap_request.hpp>
#include <coap_cpp/coap_response.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::api {

class ApiFuture;
}

namespace velto::apilog {
class ApiCallLogger;
}

namespace velto::api {

// The object behind a VeltoClientCoap handle: one CoAP request and the
// response of its last successful execution.
//
// Until its first execution the request is only what the application set
// (method, path, payload), kept here and set on the calling thread; the first
// execution hands it to the core thread, which makes the core request from
// it then and owns that request from then on, so a payload set after that
// waits for the core thread. The response is written by the completion on
// the core thread and read by the getters on the caller's thread, both under
// the object's lock, so making and reading never wait for the core thread,
// and neither does setting before the first execution.
//
// An execution returns before the core thread has started it. It queues its
// closure while it holds the object's lock and marks the request handed
// over, so a stop, payload or free that finds it handed over is queued after
// it and acts on that execution. A free returns at once too: it queues the
// application's reference to the core thread, which stops an execution still
// running (it ends STOPPED) and drops the reference there, so the object and
// its core request end on the core thread.
class ApiCoap : public std::enable_shared_from_this<ApiCoap> {
public:
    ApiCoap(std::shared_ptr<ApiConnection> connection, int method, const char* path);

    static VeltoClientCoap* toHandle(ApiCoap* c) { return reinterpret_cast<VeltoClientCoap*>(c); }
    static ApiCoap* fromHandle(VeltoClientCoap* c) { return reinterpret_cast<ApiCoap*>(c); }

    // Empty for a method other than GET, POST, PUT and DELETE (any case).
    // Runs on the calling thread.
    static std::shared_ptr<ApiCoap> create(std::shared_ptr<ApiConnection> connection, const char* method,
                                           const char* path);
    // 1 GET, 2 POST, 3 PUT, 4 DELETE; 0 for anything else.
    static int methodNumber(const char* method);

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }

    int setPayload(uint16_t contentFormat, const void* payload, uint64_t length);
    void execute(std::shared_ptr<ApiFuture> future);
    int getResponseStatusCode(uint16_t* statusCode);
    int getResponseContentFormat(uint16_t* contentFormat);
    int getResponsePayload(void** payload, uint64_t* length);
    void stop();
    void free();

private:
    boost::system::error_code storePayloadLocked(uint16_t contentFormat, const uint8_t* payload, uint64_t length);
    // Core thread: makes the core request on the first execution and starts
    // it. An execution whose request cannot take the payload set before it
    // ends at once with that error and sends nothing; the next one tries
    // again.
    void start(std::shared_ptr<ApiFuture> future, std::shared_ptr<apilog::ApiCallLogger> log);
    // Core thread: the core request of the first execution with the payload
    // set before it; an error, and no request, when it cannot take that
    // payload.
    boost::system::error_code makeRequest();
    // Core thread: the end of an execution.
    void complete(const boost::system::error_code& ec, coap::CoapResponse& response,
                  const std::shared_ptr<ApiFuture>& future, const std::shared_ptr<apilog::ApiCallLogger>& log);

    // Runs the read of the response under the lock; the stopped refusal and
    // the mapping of the result are those of every marshalled call.
    template <typename Read>
    int readResponse(Read read);

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<ApiCoap> self_;  // the application's handle; its thread only
    const int method_;
    const std::string path_;

    std::mutex mutex_;
    // Set by the first execution: from then on the core request holds the
    // payload (or, until a request could take it, the core thread keeps it
    // here) and only the core thread touches it.
    bool handedOver_ = false;
    // A second execution would replace the first one's completion and leave
    // its future unresolved, so it is refused while one runs.
    bool executing_ = false;
    // What the application set before the first execution.
    std::vector<uint8_t> requestPayload_;
    std::optional<uint16_t> contentFormat_;
    // The response of the last successful execution: its status and content
    // format, and its payload bytes.
    std::optional<coap::CoapResponse> response_;
    std::vector<uint8_t> payload_;

    // Core thread only; it made and ends the core request.
    std::shared_ptr<coap::CoapRequest> request_;
};

} // namespace velto::api
