#include "connection.hpp"

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

std::shared_ptr<Connection> Connection::create(context::Context& context)
{
    auto connection = std::make_shared<Connection>(context);
    connection->init();
    return connection;
}

Connection::Connection(context::Context& context)
    : context_(context),
      io_(context.getIoContext()),
      logger_(context.getLogger()),
      objectTracker_(logger_, "velto::connection::Connection"),
      connectionId_(util::makeRandomId())
{
}

void Connection::init()
{
    context_.addConnection(connectionId_, shared_from_this());
}

void Connection::handlePacket(std::shared_ptr<Channel>, std::span<const uint8_t> packet)
{
    VELTO_LOG_TRACE(logger_, kModule, "dropping connection packet of {} bytes: no link yet", packet.size());
}

void Connection::addConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    listeners_.insert(std::move(listener));
}

void Connection::removeConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    listeners_.erase(listener);
}

void Connection::handleConnectionEvent(ConnectionEvent event)
{
    auto self = shared_from_this();
    for (const auto& listener : listeners_) {
        auto keep = listener;
        (*keep)(event);
    }
}

void Connection::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    auto self = shared_from_this();
    context_.removeConnection(connectionId_);
    if (connectPending_) {
        connectPending_ = false;
        handleConnectionEvent(ConnectionEvent::CLOSED);
    }
    auto copy = listeners_;
    for (const auto& listener : copy) {
        listener->connectionStopped();
    }
}

} // namespace velto::connection
