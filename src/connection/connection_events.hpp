#pragma once
// The events a connection raises, the interface of those who listen to them,
// and the set of listeners a connection tells.

#include <cstdint>
#include <memory>
#include <set>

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

// The listeners of one connection; each is held once.
class ConnectionEventsListeners {
public:
    void add(std::shared_ptr<ConnectionEventsListener> listener);
    void remove(const std::shared_ptr<ConnectionEventsListener>& listener);
    // A listener may add or remove listeners while it is told.
    void notify(ConnectionEvent event);
    void notifyStopped();

private:
    std::set<std::shared_ptr<ConnectionEventsListener>> listeners_;
};

} // namespace velto::connection
