#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velto::connection {

// The DTLS link as its engine sees it.
class DtlsChannelDispatcher {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    enum DtlsEvent : int { DTLS_CONNECTED = 0, DTLS_CLOSED = 1 };

    virtual ~DtlsChannelDispatcher() = default;
    // One DTLS datagram whose first 16 bytes are free for the connection
    // packet header; an empty completion is allowed.
    virtual void asyncSendData(std::shared_ptr<std::vector<uint8_t>> packet, Completion completion) = 0;
    virtual void onDtlsEvent(int event) = 0;
};

} // namespace velto::connection
