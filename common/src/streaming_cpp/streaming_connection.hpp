#pragma once
// What a carrier offers the stream layer: send one stream datagram, say
// whether it is connected, say how large a datagram it takes.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace velto::streaming {

class StreamingConnection {
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;

    virtual ~StreamingConnection() = default;
    // Takes the bytes over (encrypts or copies them) before it returns, so
    // that the caller may reuse its buffer at once; the handler runs once
    // with the send's result.
    virtual void asyncSendStreaming(std::span<const uint8_t> packet, SendHandler handler) = 0;
    virtual bool isConnected() = 0;
    virtual uint16_t maxPacketSize() = 0;
};

} // namespace velto::streaming
