// One CoAP request to the device over a connection.
#pragma once

#include "velto_client_objects.hpp"

namespace velto::client {

// Owns one library CoAP handle, which the destructor frees; copying is deleted so that two objects
// never free the same one.
class CoapImpl : public Coap {
public:
    CoapImpl(VeltoClientCoap* coap, VeltoClient* context) : coap_(coap), context_(context) {}
    ~CoapImpl() override;
    CoapImpl(const CoapImpl&) = delete;
    CoapImpl& operator=(const CoapImpl&) = delete;

    void setRequestPayload(int contentFormat, const std::vector<uint8_t>& payload) override;
    std::shared_ptr<FutureVoid> execute() override;
    uint16_t getResponseStatusCode() override;
    int getResponseContentFormat() override;
    std::vector<uint8_t> getResponsePayload() override;

private:
    VeltoClientCoap* coap_;
    // Not freed here; execute() takes its future from it.
    VeltoClient* context_;
};

} // namespace velto::client
