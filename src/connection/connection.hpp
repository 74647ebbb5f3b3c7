#pragma once

#include "connection_events_listener.hpp"

#include <context/context.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <set>
#include <span>

namespace velto::connection {

// A connection to one device, registered in the core context under its
// connection id.
class Connection : public context::ConnectionInterface, public std::enable_shared_from_this<Connection> {
public:
    static std::shared_ptr<Connection> create(context::Context& context);
    explicit Connection(context::Context& context);

    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override;
    void stop() override;

    void addConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener);
    void removeConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener);
    // Tells every registered listener, in set order.
    void handleConnectionEvent(ConnectionEvent event);

    const util::RandomId& getConnectionId() const { return connectionId_; }
    bool isStopped() const { return stopped_; }

private:
    void init();

    context::Context& context_;
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker objectTracker_;
    util::RandomId connectionId_;
    std::set<std::shared_ptr<ConnectionEventsListener>> listeners_;
    bool connectPending_ = false;
    bool stopped_ = false;
};

} // namespace velto::connection
