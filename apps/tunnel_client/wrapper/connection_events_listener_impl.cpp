#include "connection_events_listener_impl.hpp"

#include "connection_impl.hpp"
#include "library_calls.hpp"

namespace velto::client {

ConnectionEventsListenerImpl::ConnectionEventsListenerImpl(VeltoClient* context, VeltoClientConnection* connection,
                                                           std::weak_ptr<ConnectionImpl> owner)
    : connection_(connection), owner_(std::move(owner))
{
    future_ = detail::newLibraryFuture(context);
    listener_ = velto_client_listener_new(context);
}

ConnectionEventsListenerImpl::~ConnectionEventsListenerImpl()
{
    if (listener_ != nullptr) {
        velto_client_listener_free(listener_);
    }
    velto_client_future_free(future_);
}

void ConnectionEventsListenerImpl::attach()
{
    detail::throwIfFailed(velto_client_connection_events_init_listener(connection_, listener_));
}

void ConnectionEventsListenerImpl::arm()
{
    self_ = shared_from_this();
    velto_client_listener_connection_event(listener_, future_, &event_);
    if (velto_client_future_set_callback2(future_, &ConnectionEventsListenerImpl::eventArrived, this) !=
        VELTO_CLIENT_EC_OK) {
        // The context has stopped: no event will come.
        std::shared_ptr<ConnectionEventsListenerImpl> drop = std::move(self_);
    }
}

// On the library's callback thread.
void ConnectionEventsListenerImpl::eventArrived(VeltoClientFuture*, VeltoClientError ec, void* userData)
{
    auto* listener = static_cast<ConnectionEventsListenerImpl*>(userData);
    // Released on return unless arm() sets it again; that may destroy the object.
    std::shared_ptr<ConnectionEventsListenerImpl> self = std::move(listener->self_);
    if (ec != VELTO_CLIENT_EC_OK) {
        return; // stopped by the connection's destructor or the context
    }
    std::shared_ptr<ConnectionImpl> connection = listener->owner_.lock();
    if (!connection) {
        return; // the event came after the connection was gone
    }
    connection->dispatchEvent(listener->event_);
    listener->arm();
}

} // namespace velto::client
