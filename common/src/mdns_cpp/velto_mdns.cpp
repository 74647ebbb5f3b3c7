#include "velto_mdns.hpp"

#include <mutex>
#include <set>

namespace velto::mdns {

namespace {

std::mutex factoryMutex;
VeltoMdns::Factory& factorySlot()
{
    static VeltoMdns::Factory factory;
    return factory;
}

// Keeps the queries it was asked for and stops them; it opens no socket, so
// queries wait until they are stopped.
class QuietMdns : public VeltoMdns, public std::enable_shared_from_this<QuietMdns> {
public:
    QuietMdns(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger) : io_(io), logger_(std::move(logger)) {}

    std::shared_ptr<VeltoMdnsQuery> query(const std::string& serviceName) override
    {
        auto q = std::make_shared<QueuedMdnsQuery>(io_, serviceName);
        if (stopped_) {
            q->stop();
            return q;
        }
        queries_.insert(q);
        std::weak_ptr<QuietMdns> weak = shared_from_this();
        QueuedMdnsQuery* raw = q.get();
        q->setOnStop([weak, raw]() {
            if (auto self = weak.lock()) {
                for (auto it = self->queries_.begin(); it != self->queries_.end(); ++it) {
                    if (it->get() == raw) {
                        self->queries_.erase(it);
                        break;
                    }
                }
            }
        });
        return q;
    }
    void setAndroidWifiNetworkHandle(uint64_t) override {}
    void stop() override
    {
        stopped_ = true;
        auto copy = queries_;
        for (auto& q : copy) {
            q->stop();
        }
        queries_.clear();
    }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    std::set<std::shared_ptr<QueuedMdnsQuery>> queries_;
    bool stopped_ = false;
};

} // namespace

std::shared_ptr<VeltoMdns> VeltoMdns::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
{
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = factorySlot();
    }
    if (factory) {
        return factory(io, std::move(logger));
    }
    return std::make_shared<QuietMdns>(io, std::move(logger));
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
