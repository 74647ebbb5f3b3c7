#pragma once

#include "api_connection.hpp"

#include <velto_client.h>

#include <coap_cpp/coap_request.hpp>
#include <coap_cpp/coap_response.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velto::api {

class ApiFuture;

// The object behind a VeltoClientCoap handle: one core CoAP request and the
// response of its last successful execution. The request is touched on the
// core thread only; the response is written there and read by the getters
// on the caller's thread under its own lock, so reading it costs no hand-off.
class ApiCoap : public std::enable_shared_from_this<ApiCoap> {
public:
    explicit ApiCoap(std::shared_ptr<ApiConnection> connection) : connection_(std::move(connection)) {}

    static VeltoClientCoap* toHandle(ApiCoap* c) { return reinterpret_cast<VeltoClientCoap*>(c); }
    static ApiCoap* fromHandle(VeltoClientCoap* c) { return reinterpret_cast<ApiCoap*>(c); }

    // Empty for a method other than GET, POST, PUT and DELETE (any case).
    static std::shared_ptr<ApiCoap> create(std::shared_ptr<ApiConnection> connection, const char* method,
                                           const char* path);
    // 1 GET, 2 POST, 3 PUT, 4 DELETE; 0 for anything else.
    static int methodNumber(const std::string& method);

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }

    int setPayload(uint16_t contentFormat, const void* payload, uint64_t length);
    void execute(std::shared_ptr<ApiFuture> future);
    int getResponseStatusCode(uint16_t* statusCode);
    int getResponseContentFormat(uint16_t* contentFormat);
    int getResponsePayload(void** payload, uint64_t* length);
    void stop();
    void free();

private:
    // Runs the read of the response under its lock; the stopped refusal and
    // the mapping of the result are those of every marshalled call.
    template <typename Read>
    int readResponse(Read read);

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<ApiCoap> self_;
    std::shared_ptr<coap::CoapRequest> request_;
    std::mutex responseMutex_;
    std::optional<coap::CoapResponse> response_;
    std::vector<uint8_t> payload_;
    // A second execution would replace the first one's completion and leave
    // its future unresolved, so it is refused while one runs.
    bool executing_ = false;
};

} // namespace velto::api
