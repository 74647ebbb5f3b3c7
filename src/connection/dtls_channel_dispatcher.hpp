#pragma once
// The DTLS link as its engine sees it. The engine hands the link every
// datagram it produces, every decrypted message and its two events, and never
// reaches past the link: the link alone frames packets and speaks to the
// connection.

#include <connection/channel.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace velto::connection {

class DtlsChannelDispatcher {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;

    enum class DtlsEvent : int { CONNECTED = 0, CLOSED = 1 };

    virtual ~DtlsChannelDispatcher() = default;
    // One DTLS datagram whose first 16 bytes are free for the connection
    // packet header, for the active channel or, while there is none, for
    // every channel. An empty completion is allowed.
    virtual void asyncSendData(Buffer packet, Completion completion) = 0;
    // The same on one given channel: application data, and the answer to a
    // keep-alive request on the channel it came from.
    virtual void asyncSendDataOnChannel(const std::shared_ptr<Channel>& channel, Buffer packet,
                                        Completion completion) = 0;
    // One decrypted application-data message that is not keep-alive traffic.
    virtual void onDtlsData(std::span<const uint8_t> data) = 0;
    virtual void onDtlsEvent(DtlsEvent event) = 0;
};

} // namespace velto::connection
