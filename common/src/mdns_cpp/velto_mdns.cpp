/*
 * Decides which mDNS client callers get and implements a query whose results are pushed in by
 * hand. create prefers the factory in the mutex-guarded slot and otherwise builds the record
 * cache.
 */
#include "velto_mdns.hpp"

#include "mdns_cache.hpp"

#include <mutex>

namespace velto::mdns {

namespace {

std::mutex factoryMutex;
VeltoMdns::Factory& factorySlot()
{
    static VeltoMdns::Factory factory;
    return factory;
}

} // namespace

std::shared_ptr<VeltoMdns> VeltoMdns::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
{
    // The factory is copied under the lock and called outside it, so a factory that itself calls
    // create or setFactory does not deadlock.
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = factorySlot();
    }
    if (factory) {
        return factory(io, std::move(logger));
    }
    return MdnsCache::create(io, std::move(logger));
}

void VeltoMdns::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    factorySlot() = std::move(factory);
}

QueuedMdnsQuery::QueuedMdnsQuery(boost::asio::io_context& io, std::string serviceName)
    : serviceName_(std::move(serviceName)), queue_(io.get_executor())
{
}

void QueuedMdnsQuery::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    queue_.stop();
    if (onStop_) {
        // Emptying the member first lets the callback set a new one without destroying itself
        // while it runs.
        auto onStop = std::move(onStop_);
        onStop_ = nullptr;
        onStop();
    }
}

void QueuedMdnsQuery::asyncWaitForItem(ItemHandler handler)
{
    queue_.waitForItem(std::move(handler));
}

void QueuedMdnsQuery::pushItem(const VeltoMdnsServiceItem& item)
{
    queue_.push(item, nullptr);
}

} // namespace velto::mdns
