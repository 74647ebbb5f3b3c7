/*
 * Carries connection events from the core thread to an application that collects them one at a
 * time through futures. A listener handle is first tied to a connection, which installs the
 * queueing object as the handle's implementation and registers it with the core connection. From
 * then on events enter the queue as integers, and an application call takes one out by leaving a
 * future and an output pointer waiting on the queue. The closures share ownership of the listener
 * and the future, so both live until the answer arrives.
 */
#include "api_connection_events_listener.hpp"

#include "api_context.hpp"
#include "api_future.hpp"

#include <util/common_error.hpp>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

// The parameter is empty after the move, so the context is read through the member. The queue is
// built on the core io_context's executor.
ApiConnectionEventsListener::ApiConnectionEventsListener(std::shared_ptr<ApiConnection> apiConnection)
    : apiConnection_(std::move(apiConnection)),
      context_(apiConnection_->getContext()),
      queue_(context_->getCoreIoContext().get_executor())
{
}

std::shared_ptr<ApiConnectionEventsListener>
ApiConnectionEventsListener::create(std::shared_ptr<ApiConnection> apiConnection)
{
    auto listener = std::make_shared<ApiConnectionEventsListener>(std::move(apiConnection));
    // Registration hands out a shared pointer to the listener, which does not exist until
    // make_shared has returned, so it cannot move into the constructor.
    listener->apiConnection_->getConnection()->addConnectionEventsListener(listener);
    return listener;
}

// Gives the text for the log; a number outside the four known events yields the UNKNOWN name
// instead of failing.
const char* ApiConnectionEventsListener::eventName(int event)
{
    switch (static_cast<connection::ConnectionEvent>(event)) {
        case connection::ConnectionEvent::CONNECTED: return "VELTO_CLIENT_CONNECTION_EVENT_CONNECTED";
        case connection::ConnectionEvent::CLOSED: return "VELTO_CLIENT_CONNECTION_EVENT_CLOSED";
        case connection::ConnectionEvent::CHANNEL_CHANGED: return "VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED";
        case connection::ConnectionEvent::WAITING_FOR_ATTACH: return "VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH";
        default: return "VELTO_CLIENT_CONNECTION_EVENT_UNKNOWN";
    }
}

void ApiConnectionEventsListener::operator()(connection::ConnectionEvent event)
{
    // The number stored here is the one connectionEvent later writes to the application, with no
    // translation in between.
    queue_.push(static_cast<int>(event), nullptr);
}

void ApiConnectionEventsListener::connectionStopped()
{
    auto self = shared_from_this();
    // Closing is posted, so it happens in a later turn of the core io_context and not inside the
    // connection's own notification. The captured reference keeps the queue alive until then.
    boost::asio::post(context_->getCoreIoContext(), [self]() { self->queue_.close(); });
}

void ApiConnectionEventsListener::stop()
{
    // Holds the listener through the whole method, since removing it from the connection may
    // release another reference to it.
    auto self = shared_from_this();
    queue_.stop();
    apiConnection_->getConnection()->removeConnectionEventsListener(self);
}

void ApiConnectionEventsListener::connectionEvent(std::shared_ptr<ApiFuture> future,
                                                  VeltoClientConnectionEvent* event,
                                                  std::shared_ptr<ApiCallLogger> log)
{
    auto self = shared_from_this();
    // The reset has to come before the wait is registered. If an event is already queued, the
    // future may be resolved early, and a later reset would wipe that result. It also clears any
    // callback set earlier on the future.
    future->reset();
    // Returns once the wait is registered, not once an event arrives. This variant does not refuse
    // a stopped context, so the outcome comes from the queue through the future.
    runSyncVoid(context_, [self, future, event, log]() {
        self->queue_.waitForItem([self, future, event, log](const boost::system::error_code& ec, const int& value) {
            // On failure the output is left untouched, so the application may read the event only
            // after the future reports success.
            if (ec) {
                future->resolve(ec);
                log->logEndedWithErrorCode(ec);
                return;
            }
            *event = value;
            // Resolved after the output is written, because a thread woken by this may read the
            // event at once. The output pointer must stay valid until then.
            future->resolve(ec);
            log->logEndedWithStatusAndArgs(self->context_->toClientError(ec),
                                           {ApiArgument::textValue("event", eventName(value))});
        });
    });
}

} // namespace velto::api

using velto::api::ApiConnection;
using velto::api::ApiFuture;
using velto::api::ApiListener;
using velto::api::ApiConnectionEventsListener;

extern "C" {

// These numbers must agree with those of connection::ConnectionEvent: a queued 2 reaches the
// application as 2 and is logged as CHANNEL_CHANGED.
const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CONNECTED = 0;
const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CLOSED = 1;
const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED = 2;
const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH = 3;

// The same values as functions; a change to a constant above has to be made here too.
VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CONNECTED_value(void) { return 0; }
VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CLOSED_value(void) { return 1; }
VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED_value(void) { return 2; }
VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH_value(void) { return 3; }

VeltoClientError velto_client_connection_events_init_listener(VeltoClientConnection* connection,
                                                              VeltoClientListener* listener)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = velto::apilog::ApiCallLogger::createAndLogCalled(
        c->getContext(), "velto_client_connection_events_init_listener",
        {velto::apilog::ApiArgument::pointer("connection", connection),
         velto::apilog::ApiArgument::pointer("listener", listener)});
    auto connectionRef = c->getSelf();
    auto listenerRef = ApiListener::fromHandle(listener)->getSelf();
    // Either reference is empty once its object has dropped its self reference, and the call then
    // ends before anything reaches the core thread.
    if (!connectionRef || !listenerRef) {
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_STATE);
        return VELTO_CLIENT_EC_INVALID_STATE;
    }
    // Both objects are captured by shared pointer for the core thread. With a stopped context the
    // closure does not run and the caller gets VELTO_CLIENT_EC_STOPPED.
    int result = velto::api::runSyncInt(c->getContext(), [connectionRef, listenerRef]() -> int {
        // A listener takes one implementation for life: a second init, even for the same
        // connection, gets INVALID_STATE and leaves the first registration in place.
        if (listenerRef->getImpl()) {
            return VELTO_CLIENT_EC_INVALID_STATE;
        }
        listenerRef->setImpl(ApiConnectionEventsListener::create(connectionRef));
        return VELTO_CLIENT_EC_OK;
    });
    log->logEndedWithStatus(result);
    return result;
}

void velto_client_listener_connection_event(VeltoClientListener* listener, VeltoClientFuture* future,
                                            VeltoClientConnectionEvent* event)
{
    ApiListener* l = ApiListener::fromHandle(listener);
    auto self = l->getSelf();
    auto log = velto::apilog::ApiCallLogger::createAndLogCalled(
        l->getContext(), "velto_client_listener_connection_event",
        {velto::apilog::ApiArgument::pointer("listener", listener),
         velto::apilog::ApiArgument::pointer("future", future)});
    auto f = ApiFuture::refFromHandle(future);
    // The cast gives null both for a listener that was never initialised and for one initialised
    // for another kind of event. As the function returns nothing, the refusal is delivered through
    // the future.
    auto impl = std::dynamic_pointer_cast<ApiConnectionEventsListener>(l->getImpl());
    if (!impl) {
        f->resolve(make_error_code(velto::CommonError::invalid_argument));
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    impl->connectionEvent(f, event, log);
}

} // extern "C"
