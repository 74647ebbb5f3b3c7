#pragma once

#include <cstdint>

namespace velto::connection {

enum class ConnectionEvent : int32_t {
    CONNECTED = 0,
    CLOSED = 1,
    CHANNEL_CHANGED = 2,
    WAITING_FOR_ATTACH = 3,
};

// What a connection notifies, synchronously on the core thread.
class ConnectionEventsListener {
public:
    virtual ~ConnectionEventsListener() = default;
    virtual void operator()(ConnectionEvent event) = 0;
    // The connection has stopped and raises nothing more.
    virtual void connectionStopped() {}
};

} // namespace velto::connection
