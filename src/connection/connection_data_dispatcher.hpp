#pragma once

#include "connection_events.hpp"

#include <cstdint>
#include <span>

namespace velto::connection {

// The connection as its DTLS link sees it.
class ConnectionDataDispatcher {
public:
    virtual ~ConnectionDataDispatcher() = default;
    // One decrypted application-data message.
    virtual void handleData(std::span<const uint8_t> data) = 0;
    virtual void handleConnectionEvent(ConnectionEvent event) = 0;
};

} // namespace velto::connection
