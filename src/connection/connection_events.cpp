/*
 * Keeps a set of shared listeners and calls them one after another on the caller's thread.
 */
#include "connection_events.hpp"

namespace velto::connection {

void ConnectionEventsListeners::add(std::shared_ptr<ConnectionEventsListener> listener)
{
    if (listener) {
        listeners_.insert(std::move(listener));
    }
}

void ConnectionEventsListeners::remove(const std::shared_ptr<ConnectionEventsListener>& listener)
{
    listeners_.erase(listener);
}

void ConnectionEventsListeners::notify(ConnectionEvent event)
{
    // A copy, because a listener that removes itself would invalidate the iterator; it also keeps
    // each listener alive until the round ends.
    auto listeners = listeners_;
    for (const auto& listener : listeners) {
        (*listener)(event);
    }
}

void ConnectionEventsListeners::notifyStopped()
{
    auto listeners = listeners_;
    for (const auto& listener : listeners) {
        listener->connectionStopped();
    }
}

} // namespace velto::connection
