// Takes a connection's events from the library one wait at a time and hands
// each to the callbacks registered on the connection.
#pragma once

#include "velto_client_objects.hpp"

#include <memory>

namespace velto::client {

class ConnectionImpl;

class ConnectionEventsListenerImpl : public std::enable_shared_from_this<ConnectionEventsListenerImpl> {
public:
    ConnectionEventsListenerImpl(VeltoClient* context, VeltoClientConnection* connection,
                                 std::weak_ptr<ConnectionImpl> owner);
    virtual ~ConnectionEventsListenerImpl();
    ConnectionEventsListenerImpl(const ConnectionEventsListenerImpl&) = delete;
    ConnectionEventsListenerImpl& operator=(const ConnectionEventsListenerImpl&) = delete;

    // Binds the library listener to the connection; throws on its error.
    void attach();
    // Waits for the next event; the object holds itself until the wait ends.
    void arm();
    VeltoClientListener* listener() const { return listener_; }

private:
    static void eventArrived(VeltoClientFuture* future, VeltoClientError ec, void* userData);

    std::shared_ptr<ConnectionEventsListenerImpl> self_;
    VeltoClientConnection* connection_;
    std::weak_ptr<ConnectionImpl> owner_;
    int event_ = -1;
    VeltoClientListener* listener_ = nullptr;
    VeltoClientFuture* future_ = nullptr;
};

} // namespace velto::client
