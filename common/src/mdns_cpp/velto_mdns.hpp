#pragma once

#include <util/logger.hpp>
#include <util/queue.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto::mdns {

// One result of an mDNS query.
class VeltoMdnsServiceItem {
public:
    enum Action : int { ADDED = 0, UPDATED = 1, REMOVED = 2 };

    VeltoMdnsServiceItem() = default;
    VeltoMdnsServiceItem(int action, std::string instanceName)
        : action_(action), instanceName_(std::move(instanceName))
    {
    }
    VeltoMdnsServiceItem(int action, std::string instanceName, std::map<std::string, std::string> txtItems,
                         std::vector<boost::asio::ip::address> addresses, uint16_t port)
        : action_(action),
          instanceName_(std::move(instanceName)),
          txtItems_(std::move(txtItems)),
          addresses_(std::move(addresses)),
          port_(port)
    {
    }
    virtual ~VeltoMdnsServiceItem() = default;
    VeltoMdnsServiceItem(const VeltoMdnsServiceItem&) = default;
    VeltoMdnsServiceItem& operator=(const VeltoMdnsServiceItem&) = default;

    virtual std::string getServiceInstanceName() const { return instanceName_; }
    virtual std::vector<boost::asio::ip::address> getAddresses() const { return addresses_; }
    virtual uint16_t getPort() const { return port_; }
    virtual int getAction() const { return action_; }
    virtual std::map<std::string, std::string> getTxtItems() const { return txtItems_; }

private:
    int action_ = ADDED;
    std::string instanceName_;
    std::map<std::string, std::string> txtItems_;
    std::vector<boost::asio::ip::address> addresses_;
    uint16_t port_ = 0;
};

// A service that went away: its instance name and nothing else.
class MdnsServiceRemovedItem : public VeltoMdnsServiceItem {
public:
    explicit MdnsServiceRemovedItem(std::string instanceName)
        : VeltoMdnsServiceItem(REMOVED, std::move(instanceName))
    {
    }
};

class VeltoMdnsQuery {
public:
    using ItemHandler = std::function<void(const boost::system::error_code&, const VeltoMdnsServiceItem&)>;
    virtual ~VeltoMdnsQuery() = default;
    virtual void stop() = 0;
    virtual void asyncWaitForItem(ItemHandler handler) = 0;
};

// The mDNS client of a client context.
class VeltoMdns {
public:
    using Factory = std::function<std::shared_ptr<VeltoMdns>(boost::asio::io_context&, std::shared_ptr<log::Logger>)>;

    virtual ~VeltoMdns() = default;
    virtual std::shared_ptr<VeltoMdnsQuery> query(const std::string& serviceName) = 0;
    virtual void setAndroidWifiNetworkHandle(uint64_t networkHandle) = 0;
    virtual void stop() = 0;

    static std::shared_ptr<VeltoMdns> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);

    // The record cache over the mDNS sockets, unless a factory is set.
    // Replaces what create makes (tests use it to keep multicast off the network).
    // An empty factory restores the default.
    static void setFactory(Factory factory);
};

// A query whose results come from whoever pushes them into its queue.
class QueuedMdnsQuery : public VeltoMdnsQuery, public std::enable_shared_from_this<QueuedMdnsQuery> {
public:
    QueuedMdnsQuery(boost::asio::io_context& io, std::string serviceName);
    void stop() override;
    void asyncWaitForItem(ItemHandler handler) override;
    void pushItem(const VeltoMdnsServiceItem& item);
    const std::string& serviceName() const { return serviceName_; }
    void setOnStop(std::function<void()> onStop) { onStop_ = std::move(onStop); }

private:
    std::string serviceName_;
    Queue<VeltoMdnsServiceItem> queue_;
    std::function<void()> onStop_;
    bool stopped_ = false;
};

} // namespace velto::mdns
