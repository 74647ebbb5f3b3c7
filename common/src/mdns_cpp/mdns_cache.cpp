/*
 * Keeps the mDNS records that running queries can use and tells those queries when services
 * appear, change or go away. The add methods store records and note affected services in three
 * pending sets; notifyQueries turns these into items for the matching queries and empties them. A
 * periodic sweep drops expired records, reports the effects the same way and asks again for
 * records that are due. The cache owns its queries until they are stopped, while a query refers
 * back to the cache only weakly. The sweep timer keeps the cache alive, so stop() has to be called
 * to let it go.
 */
#include "mdns_cache.hpp"

#include <boost/asio/post.hpp>

namespace velto::mdns {

namespace {
const char* kModule = "MdnsCache";
constexpr std::chrono::seconds SWEEP_INTERVAL{10};
} // namespace

// ---- service queries ------------------------------------------------------------------

MdnsServiceQuery::MdnsServiceQuery(boost::asio::io_context& io, std::shared_ptr<MdnsCache> cache,
                                   std::string serviceName)
    : serviceName_(std::move(serviceName)), cache_(cache), resendTimer_(io), items_(io.get_executor())
{
}

// Ends the query and takes it out of the cache. `self` keeps the object alive when the cache drops
// its reference below.
void MdnsServiceQuery::stop()
{
    auto self = shared_from_this();
    resendTimer_.cancel();
    items_.stop();
    if (auto cache = cache_.lock()) {
        cache->removeQuery(self);
    }
}

void MdnsServiceQuery::asyncWaitForItem(ItemHandler handler)
{
    items_.waitForItem(std::move(handler));
}

void MdnsServiceQuery::addAction(const VeltoMdnsServiceItem& item)
{
    auto self = shared_from_this();
    // The item is copied as a plain VeltoMdnsServiceItem, so nothing of a derived item type is
    // queued. The handler does nothing but hold the query until the push has completed.
    items_.push(VeltoMdnsServiceItem(item), [self](const boost::system::error_code&) {});
}

void MdnsServiceQuery::sendQuery()
{
    if (auto cache = cache_.lock()) {
        cache->sendQuery(serviceName_);
    }
}

// Repeats the question once after resendDelay_; the handler does not arm the timer again.
// Cancelling the timer in stop() reaches the handler as an error, and nothing is sent.
void MdnsServiceQuery::startResendTimer()
{
    auto self = shared_from_this();
    resendTimer_.expires_after(resendDelay_);
    resendTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) {
            self->sendQuery();
        }
    });
}

// Collects what the cache knows about an instance at this moment. Addresses and port can be found
// only through the SRV record, so without one the item has no addresses and port 0.
MdnsServiceDataItem::MdnsServiceDataItem(const std::shared_ptr<MdnsCache>& cache, int action,
                                         const std::string& instanceName)
    : VeltoMdnsServiceItem(action, instanceName, cache->getTxtItems(instanceName), {}, 0)
{
    if (auto srv = cache->findSrvRecord(instanceName)) {
        // The base part is replaced as a whole, keeping the TXT items already fetched.
        static_cast<VeltoMdnsServiceItem&>(*this) = VeltoMdnsServiceItem(action, instanceName, getTxtItems(), cache->getAddresses(srv->target), srv->port);
    }
}

// ---- the cache ------------------------------------------------------------------

MdnsCache::MdnsCache(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, Clock clock,
                     size_t maxRecords, size_t maxBytes)
    : maxRecords_(maxRecords),
      maxBytes_(maxBytes),
      ioContext_(io),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      sweepTimer_(io)
{
}

MdnsCache::~MdnsCache()
{
    sweepTimer_.cancel();
}

std::shared_ptr<MdnsCache> MdnsCache::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
{
    return create(io, std::move(logger), &MdnsSendRecv::create, []() { return MdnsClock::now(); });
}

std::shared_ptr<MdnsCache> MdnsCache::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             SendRecvFactory sendRecv, Clock clock, size_t maxRecords,
                                             size_t maxBytes)
{
    // init() is a separate step because it calls shared_from_this(), which works only once a
    // shared_ptr owns the object.
    auto cache = std::make_shared<MdnsCache>(io, std::move(logger), std::move(clock), maxRecords, maxBytes);
    cache->init(sendRecv);
    return cache;
}

void MdnsCache::init(const SendRecvFactory& sendRecv)
{
    auto self = shared_from_this();
    // The receiver gets a weak reference, so it does not keep the cache alive by itself.
    sendRecv_ = sendRecv(ioContext_, logger_, std::weak_ptr<MdnsPacketHandler>(self));
    startSweepTimer();
}

// Starts a browse: instances already cached are reported at once as added, then the network is
// asked now and once more after a delay.
std::shared_ptr<VeltoMdnsQuery> MdnsCache::query(const std::string& serviceName)
{
    auto self = shared_from_this();
    auto query = std::make_shared<MdnsServiceQuery>(ioContext_, self, serviceName);
    // Registered before anything is sent, because PTR records are kept only for names that a
    // registered query browses.
    queries_.insert(query);
    auto range = ptrRecords_.equal_range(serviceName);
    for (auto it = range.first; it != range.second; ++it) {
        query->addAction(MdnsServiceAddedItem(self, it->second.target));
    }
    query->sendQuery();
    query->startResendTimer();
    return query;
}

void MdnsCache::setAndroidWifiNetworkHandle(uint64_t networkHandle)
{
    if (sendRecv_) {
        sendRecv_->setAndroidWifiNetworkHandle(networkHandle);
    }
    // Asks every running query's question again, as the answers cached so far came in before this
    // network was set.
    auto copy = queries_;
    for (const auto& q : copy) {
        q->sendQuery();
    }
}

void MdnsCache::stop()
{
    // Stopping a query erases it from queries_, which would invalidate the iterator of a loop over
    // the set itself.
    auto copy = queries_;
    for (const auto& q : copy) {
        q->stop();
    }
    if (sendRecv_) {
        sendRecv_->stop();
    }
    // Lets the pending sweep handler finish with an error and release its reference to the cache.
    sweepTimer_.cancel();
}

void MdnsCache::removeQuery(const std::shared_ptr<MdnsServiceQuery>& query)
{
    queries_.erase(query);
}

void MdnsCache::sendQuery(const std::string& serviceName)
{
    VELTO_LOG_TRACE(logger_, kModule, "query for serviceName: {}", serviceName);
    if (sendRecv_) {
        sendRecv_->sendQuery(serviceName);
    }
}

void MdnsCache::handleMdnsPacket(std::span<const uint8_t> packet, const MdnsInterface& interface)
{
    auto self = shared_from_this();
    // The clock is read once, so the whole packet is handled with the same time of arrival.
    mdns::handleMdnsPacket(*this, packet, clock_(), static_cast<uint32_t>(interface.index));
}

size_t MdnsCache::recordCount() const
{
    return ptrRecords_.size() + srvRecords_.size() + txtRecords_.size() + aRecords_.size() + aaaaRecords_.size();
}

// Tells whether one more record of `size` bytes fits under both limits. With a limit of 1000 bytes
// and 990 in use, a record of 10 fits and one of 11 does not. The warning is logged once and armed
// again by the next record that fits.
bool MdnsCache::hasRoom(size_t size)
{
    size_t count = recordCount();
    if (count < maxRecords_ && bytes_ + size <= maxBytes_) {
        cacheFullWarned_ = false;
        return true;
    }
    if (!cacheFullWarned_) {
        VELTO_LOG_WARN(logger_, kModule, "mDNS cache is full ({} records), dropping new records until some expire",
                       count);
        cacheFullWarned_ = true;
    }
    return false;
}

// Only answers that a browse can use are kept: PTR records of browsed names,
// the SRV and TXT records of their instances, the addresses of their hosts.
bool MdnsCache::isBrowsed(const std::string& serviceName) const
{
    for (const auto& q : queries_) {
        if (q->getServiceName() == serviceName) {
            return true;
        }
    }
    return false;
}

// Scans all PTR records, because they are keyed by service name and the instance is their target.
bool MdnsCache::isInstanceKnown(const std::string& instanceName) const
{
    for (const auto& [name, record] : ptrRecords_) {
        if (record.target == instanceName) {
            return true;
        }
    }
    return false;
}

bool MdnsCache::isHostKnown(const std::string& hostName) const
{
    for (const auto& [name, record] : srvRecords_) {
        if (record.target == hostName) {
            return true;
        }
    }
    return false;
}

// Stores an address for a host that some SRV record points to; an address that comes in before
// that SRV record is dropped. Known data only replaces the stored record, taking over its new
// expiry without telling the queries.
void MdnsCache::addAddressRecord(std::multimap<std::string, MdnsAddressRecord>& records,
                                 const MdnsAddressRecord& record)
{
    auto range = records.equal_range(record.name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.sameData(record)) {
            it->second = record;
            return;
        }
    }
    if (!isHostKnown(record.name) || !hasRoom(recordSize(record))) {
        return;
    }
    // The hint puts the record behind the others of the same name, so addresses stay in order of
    // arrival.
    records.emplace_hint(range.second, record.name, record);
    bytes_ += recordSize(record);
    markHostUpdated(record.name);
}

void MdnsCache::addARecord(const MdnsAddressRecord& record)
{
    addAddressRecord(aRecords_, record);
}

void MdnsCache::addAaaaRecord(const MdnsAddressRecord& record)
{
    addAddressRecord(aaaaRecords_, record);
}

void MdnsCache::addPtrRecord(const MdnsPtrRecord& record)
{
    auto range = ptrRecords_.equal_range(record.name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.sameData(record)) {
            // The new copy brings its own expiry and refresh times, so a repeated answer restarts
            // the schedule that refreshRecords() follows.
            it->second = record;
            return;
        }
    }
    if (!isBrowsed(record.name) || !hasRoom(recordSize(record))) {
        return;
    }
    ptrRecords_.emplace_hint(range.second, record.name, record);
    bytes_ += recordSize(record);
    addedServices_.emplace(record.name, record.target);
}

// Shared by SRV and TXT records, of which one is kept per instance. A new name needs a PTR record
// pointing to it and room in the cache; a known name is replaced. Queries hear of it only if the
// data is new or differs, not when a repeat just extends the lifetime.
template <typename R>
void MdnsCache::addInstanceRecord(std::map<std::string, R>& records, const R& record)
{
    auto it = records.find(record.name);
    bool changed = true;
    if (it == records.end()) {
        if (!isInstanceKnown(record.name) || !hasRoom(recordSize(record))) {
            return;
        }
    } else {
        changed = !it->second.sameData(record);
        size_t oldSize = recordSize(it->second);
        // A replacement may not push the store past its byte limit either.
        if (bytes_ - oldSize + recordSize(record) > maxBytes_) {
            return;
        }
        bytes_ -= oldSize;
        records.erase(it);
    }
    records.emplace(record.name, record);
    bytes_ += recordSize(record);
    if (changed) {
        markInstanceUpdated(record.name);
    }
}

void MdnsCache::addSrvRecord(const MdnsSrvRecord& record)
{
    addInstanceRecord(srvRecords_, record);
}

void MdnsCache::addTxtRecord(const MdnsTxtRecord& record)
{
    addInstanceRecord(txtRecords_, record);
}

// Follows the PTR records back from the instance to each service name that lists it. Without such
// a record nothing is noted.
void MdnsCache::markInstanceUpdated(const std::string& instanceName)
{
    for (const auto& [name, record] : ptrRecords_) {
        if (record.target == instanceName) {
            updatedServices_.emplace(name, instanceName);
        }
    }
}

// Goes from host to instances through the SRV records, then on to their services.
void MdnsCache::markHostUpdated(const std::string& hostName)
{
    for (const auto& [name, record] : srvRecords_) {
        if (record.target == hostName) {
            markInstanceUpdated(name);
        }
    }
}

// Hands the noted changes to the queries that browse the service. Items are built here from the
// current records, so an added item already includes SRV, TXT and address records stored since its
// PTR record.
void MdnsCache::notifyQueries()
{
    auto self = shared_from_this();
    for (const auto& q : queries_) {
        const std::string& service = q->getServiceName();
        // Removals go first, so a service that went and came back within one batch ends up as
        // present.
        for (const auto& pair : removedServices_) {
            if (pair.first == service) {
                q->addAction(MdnsServiceRemovedItem(pair.second));
            }
        }
        for (const auto& pair : addedServices_) {
            if (pair.first == service) {
                q->addAction(MdnsServiceAddedItem(self, pair.second));
            }
        }
        for (const auto& pair : updatedServices_) {
            // An update is left out if the same service is also reported as added, whose item has
            // the current data, or as removed.
            if (pair.first == service && !addedServices_.count(pair) && !removedServices_.count(pair)) {
                q->addAction(MdnsServiceUpdatedItem(self, pair.second));
            }
        }
    }
    removedServices_.clear();
    addedServices_.clear();
    updatedServices_.clear();
}

std::vector<boost::asio::ip::address> MdnsCache::getAddresses(const std::string& hostName) const
{
    std::vector<boost::asio::ip::address> addresses;
    // IPv4 addresses come before IPv6 addresses in the result.
    for (const auto* records : {&aRecords_, &aaaaRecords_}) {
        auto range = records->equal_range(hostName);
        for (auto it = range.first; it != range.second; ++it) {
            addresses.push_back(it->second.address);
        }
    }
    return addresses;
}

std::optional<MdnsSrvRecord> MdnsCache::findSrvRecord(const std::string& instanceName) const
{
    auto it = srvRecords_.find(instanceName);
    if (it == srvRecords_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::map<std::string, std::string> MdnsCache::getTxtItems(const std::string& instanceName) const
{
    auto it = txtRecords_.find(instanceName);
    return it == txtRecords_.end() ? std::map<std::string, std::string>() : it->second.txtItems;
}

// Each sweep arms the timer for the next one, ten seconds after its work is done. The handler
// holds the cache, so this goes on until the timer is cancelled.
void MdnsCache::startSweepTimer()
{
    auto self = shared_from_this();
    sweepTimer_.expires_after(SWEEP_INTERVAL);
    sweepTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        self->tick();
        self->startSweepTimer();
    });
}

void MdnsCache::tick()
{
    // Expired records go first, so no refresh is spent on them.
    removeExpiredRecords();
    refreshRecords();
}

// Works from PTR through SRV and TXT down to addresses. An instance whose PTR record has just gone
// is reported as removed and no longer found by markInstanceUpdated(), so it gets no update as
// well.
void MdnsCache::removeExpiredRecords()
{
    // A record whose expiry equals the current time is still kept.
    auto expired = [this](const MdnsRecord& r) { return clock_() > r.expiry; };
    for (auto it = ptrRecords_.begin(); it != ptrRecords_.end();) {
        if (expired(it->second)) {
            removedServices_.emplace(it->first, it->second.target);
            bytes_ -= recordSize(it->second);
            it = ptrRecords_.erase(it);
        } else {
            ++it;
        }
    }
    auto sweepInstances = [&](auto& records) {
        for (auto it = records.begin(); it != records.end();) {
            if (expired(it->second)) {
                // Copied because erasing the record destroys its key, which is needed afterwards
                // to mark the services.
                std::string name = it->first;
                bytes_ -= recordSize(it->second);
                it = records.erase(it);
                markInstanceUpdated(name);
            } else {
                ++it;
            }
        }
    };
    sweepInstances(srvRecords_);
    sweepInstances(txtRecords_);
    for (auto* records : {&aRecords_, &aaaaRecords_}) {
        for (auto it = records->begin(); it != records->end();) {
            if (expired(it->second)) {
                std::string name = it->first;
                bytes_ -= recordSize(it->second);
                it = records->erase(it);
                markHostUpdated(name);
            } else {
                ++it;
            }
        }
    }
    notifyQueries();
}

void MdnsCache::refreshRecords()
{
    auto copy = queries_;
    for (const auto& q : copy) {
        auto range = ptrRecords_.equal_range(q->getServiceName());
        for (auto it = range.first; it != range.second; ++it) {
            MdnsPtrRecord& r = it->second;
            // Takes at most one refresh step per record and sweep. If the first two of three times
            // have passed, this sweep sends one query and sets nextRefresh to 1, and the following
            // sweep sends the second. Once all times are used up, the record just runs to its
            // expiry unless an answer renews it.
            if (r.nextRefresh < r.refreshTimes.size() && r.refreshTimes[r.nextRefresh] < clock_()) {
                sendQuery(r.name);
                r.nextRefresh++;
            }
        }
    }
}

} // namespace velto::mdns
