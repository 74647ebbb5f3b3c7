/*
 * Declares the bridge that receives a connection's events on one side and answers an application's
 * futures on the other, with a queue of integers between them.
 */
#pragma once

#include "api_call_logger.hpp"
#include "api_connection.hpp"
#include "api_listener.hpp"

#include <connection/connection_events.hpp>
#include <util/queue.hpp>

#include <memory>

namespace velto::api {

class ApiFuture;

// Queues a connection's events for one API listener.
class ApiConnectionEventsListener : public Listener,
                                    public connection::ConnectionEventsListener,
                                    public std::enable_shared_from_this<ApiConnectionEventsListener> {
public:
    explicit ApiConnectionEventsListener(std::shared_ptr<ApiConnection> apiConnection);

    // Core thread: makes the listener and registers it with the connection.
    static std::shared_ptr<ApiConnectionEventsListener> create(std::shared_ptr<ApiConnection> apiConnection);

    void stop() override;
    void operator()(connection::ConnectionEvent event) override;
    void connectionStopped() override;

    // Resolves the future with the next event; the caller keeps the event pointer valid until that
    // happens.
    void connectionEvent(std::shared_ptr<ApiFuture> future, VeltoClientConnectionEvent* event,
                         std::shared_ptr<apilog::ApiCallLogger> log);

    static const char* eventName(int event);

private:
    // Must stay declared before context_ and queue_: members are initialised in this order, and
    // each of those is built from the one before it.
    std::shared_ptr<ApiConnection> apiConnection_;
    std::shared_ptr<ApiContext> context_;
    Queue<int> queue_;
};

} // namespace velto::api
