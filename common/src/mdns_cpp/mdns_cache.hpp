/*
 * Declares the path from received packets to a waiting caller. The cache takes packets as the
 * handler of the network side and their records as the parser's sink, and notifyQueries closes a
 * packet that was read without fault. Results are objects built from the cache by instance name,
 * which a service query takes through addAction. The cache owns its queries and the network side,
 * while both refer back weakly, so neither keeps the cache alive. Query and cache must be held by
 * a shared_ptr before shared_from_this can work.
 */
#pragma once
// The record cache: the mDNS browser of a client context. It keeps the records
// of received answers with their lifetimes, asks again for browsed names before
// their records run out, and reports added, updated and removed services to
// the service queries registered with it.

#include "mdns_message.hpp"
#include "mdns_send_recv.hpp"
#include "velto_mdns.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace velto::mdns {

// Needed ahead of its definition because the two classes refer to each other: a query holds a
// weak_ptr to the cache, and the cache holds a set of queries.
class MdnsCache;

class MdnsServiceQuery : public VeltoMdnsQuery, public std::enable_shared_from_this<MdnsServiceQuery> {
public:
    MdnsServiceQuery(boost::asio::io_context& io, std::shared_ptr<MdnsCache> cache, std::string serviceName);

    void stop() override;
    void asyncWaitForItem(ItemHandler handler) override;

    void addAction(const VeltoMdnsServiceItem& item);
    void sendQuery();
    void startResendTimer();
    const std::string& getServiceName() const { return serviceName_; }

private:
    std::string serviceName_;
    std::weak_ptr<MdnsCache> cache_;
    std::chrono::milliseconds resendDelay_{1000};
    // Cancelling or destroying an Asio timer still runs its pending handler, with
    // operation_aborted, so a handler must not count on this object being alive unless it holds a
    // reference to it.
    boost::asio::steady_timer resendTimer_;
    Queue<VeltoMdnsServiceItem> items_;
};

// A result filled from what the cache holds for the instance.
class MdnsServiceDataItem : public VeltoMdnsServiceItem {
public:
    MdnsServiceDataItem(const std::shared_ptr<MdnsCache>& cache, int action, const std::string& instanceName);
};

class MdnsServiceAddedItem : public MdnsServiceDataItem {
public:
    MdnsServiceAddedItem(const std::shared_ptr<MdnsCache>& cache, const std::string& instanceName)
        : MdnsServiceDataItem(cache, ADDED, instanceName)
    {
    }
};

class MdnsServiceUpdatedItem : public MdnsServiceDataItem {
public:
    MdnsServiceUpdatedItem(const std::shared_ptr<MdnsCache>& cache, const std::string& instanceName)
        : MdnsServiceDataItem(cache, UPDATED, instanceName)
    {
    }
};

class MdnsCache : public VeltoMdns,
                  public MdnsRecordSink,
                  public MdnsPacketHandler,
                  public std::enable_shared_from_this<MdnsCache> {
public:
    using Clock = std::function<MdnsClock::time_point()>;
    using SendRecvFactory = std::function<std::shared_ptr<MdnsSendRecv>(
        boost::asio::io_context&, std::shared_ptr<log::Logger>, std::weak_ptr<MdnsPacketHandler>)>;

    // Limits of the store: a chatty or hostile network cannot grow it further.
    static constexpr size_t MAX_RECORDS = 4096;
    // This is 1,048,576 bytes, on average 256 for each of 4096 records; when records are larger
    // than that, the byte limit is reached before the record limit.
    static constexpr size_t MAX_BYTES = 1024 * 1024;

    MdnsCache(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, Clock clock, size_t maxRecords,
              size_t maxBytes);
    ~MdnsCache() override;

    static std::shared_ptr<MdnsCache> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);
    // Tests give the network side, the clock and the limits.
    static std::shared_ptr<MdnsCache> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             SendRecvFactory sendRecv, Clock clock,
                                             size_t maxRecords = MAX_RECORDS, size_t maxBytes = MAX_BYTES);

    std::shared_ptr<VeltoMdnsQuery> query(const std::string& serviceName) override;
    void setAndroidWifiNetworkHandle(uint64_t networkHandle) override;
    void stop() override;

    void handleMdnsPacket(std::span<const uint8_t> packet, const MdnsInterface& interface) override;

    void addARecord(const MdnsAddressRecord& record) override;
    void addAaaaRecord(const MdnsAddressRecord& record) override;
    void addPtrRecord(const MdnsPtrRecord& record) override;
    void addSrvRecord(const MdnsSrvRecord& record) override;
    void addTxtRecord(const MdnsTxtRecord& record) override;
    void notifyQueries() override;

    void sendQuery(const std::string& serviceName);
    void removeQuery(const std::shared_ptr<MdnsServiceQuery>& query);

    // Look-ups that fill service results.
    std::vector<boost::asio::ip::address> getAddresses(const std::string& hostName) const;
    // The parser delivers names in lower case with a final dot, such as
    // "printer._http._tcp.local.", so a name in any other form does not equal them byte for byte.
    std::optional<MdnsSrvRecord> findSrvRecord(const std::string& instanceName) const;
    std::map<std::string, std::string> getTxtItems(const std::string& instanceName) const;

    // One tick of the sweep: expiry, then the re-query of due records.
    void tick();
    size_t recordCount() const;
    size_t byteCount() const { return bytes_; }

private:
    // Separate from the constructor because the factory needs a weak_ptr to this object, which
    // exists only once a shared_ptr owns it.
    void init(const SendRecvFactory& sendRecv);
    bool hasRoom(size_t size);
    bool isBrowsed(const std::string& serviceName) const;
    bool isInstanceKnown(const std::string& instanceName) const;
    bool isHostKnown(const std::string& hostName) const;
    void addAddressRecord(std::multimap<std::string, MdnsAddressRecord>& records, const MdnsAddressRecord& record);
    template <typename R>
    void addInstanceRecord(std::map<std::string, R>& records, const R& record);
    void markInstanceUpdated(const std::string& instanceName);
    void markHostUpdated(const std::string& hostName);
    void startSweepTimer();
    void removeExpiredRecords();
    void refreshRecords();

    size_t maxRecords_;
    size_t maxBytes_;
    bool cacheFullWarned_ = false;
    // Held by reference, so the context must outlive the cache and its timer.
    boost::asio::io_context& ioContext_;
    std::shared_ptr<log::Logger> logger_;
    Clock clock_;
    boost::asio::steady_timer sweepTimer_;
    std::shared_ptr<MdnsSendRecv> sendRecv_;
    // One browsed name can lead to many instances, hence a multimap; it accepts equal keys, so a
    // repeated record must be looked for before inserting or it is stored twice. The SRV and TXT
    // maps hold one record per key.
    std::multimap<std::string, MdnsPtrRecord> ptrRecords_;
    std::map<std::string, MdnsSrvRecord> srvRecords_;
    std::map<std::string, MdnsTxtRecord> txtRecords_;
    std::multimap<std::string, MdnsAddressRecord> aRecords_;
    std::multimap<std::string, MdnsAddressRecord> aaaaRecords_;
    // A running total beside the five record containers; it stays true only if each insertion,
    // replacement and removal adjusts it.
    size_t bytes_ = 0;
    using ServicePair = std::pair<std::string, std::string>;
    // As sets, these hold a pair once however often it is marked, so SRV and TXT changes to the
    // same service leave one entry.
    std::set<ServicePair> updatedServices_;
    std::set<ServicePair> removedServices_;
    std::set<ServicePair> addedServices_;
    std::set<std::shared_ptr<MdnsServiceQuery>> queries_;
};

} // namespace velto::mdns
