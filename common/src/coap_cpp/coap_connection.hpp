#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace velto::coap {

// What a carrier (a device connection, a relay DTLS client) offers the CoAP
// client that it owns.
class CoapConnection {
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;

    virtual ~CoapConnection() = default;
    // Sends one CoAP datagram; the bytes stay valid until the handler has run.
    virtual void asyncSendCoap(std::span<const uint8_t> data, SendHandler handler) = 0;
    virtual bool isConnected() = 0;
    // The largest datagram the carrier takes.
    virtual uint16_t maxPacketSize() = 0;
};

} // namespace velto::coap
