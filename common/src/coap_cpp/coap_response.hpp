#pragma once

#include <cstdint>
#include <vector>

namespace velto::coap {

// The outcome of a CoAP request as users see it.
class CoapResponse {
public:
    CoapResponse() = default;
    CoapResponse(uint16_t statusCode, int32_t contentFormat, int32_t observe, std::vector<uint8_t> payload)
        : statusCode_(statusCode), contentFormat_(contentFormat), observe_(observe), payload_(std::move(payload))
    {
    }

    // Decimal form: 205, 404, ...; 0 when no response arrived.
    uint16_t getStatusCode() const { return statusCode_; }
    // -1 when the response had no Content-Format.
    int32_t getContentFormat() const { return contentFormat_; }
    // -1 when the response had no Observe option.
    int32_t getObserve() const { return observe_; }
    // The payload of all blocks.
    const std::vector<uint8_t>& getPayload() const { return payload_; }
    // Moves the payload out, for a completion that keeps it instead of copying.
    std::vector<uint8_t> takePayload() { return std::move(payload_); }

private:
    uint16_t statusCode_ = 0;
    int32_t contentFormat_ = -1;
    int32_t observe_ = -1;
    std::vector<uint8_t> payload_;
};

} // namespace velto::coap
