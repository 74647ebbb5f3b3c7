#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace velto {

// One datagram path of a connection to its device.
class Channel {
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;

    enum Type : int { RELAY = 0, DIRECT = 1 };

    virtual ~Channel() = default;
    // Sends one datagram; the caller keeps the bytes valid until the handler runs.
    virtual void asyncSend(std::span<const uint8_t> data, SendHandler handler) = 0;
    virtual uint8_t getChannelId() { return channelId_; }
    virtual void setChannelId(uint8_t id) { channelId_ = id; }
    virtual int getType() = 0;
    virtual std::string getName() = 0;

private:
    uint8_t channelId_ = 0;
};

} // namespace velto
