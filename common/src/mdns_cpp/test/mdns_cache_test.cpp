// The record cache and its service queries without sockets, in virtual time.
#include <mdns_cpp/mdns_cache.hpp>

#include <mdns/velto_mdns_server.h>

#include <gtest/gtest.h>

namespace velto::mdns {
namespace {

// Stands in for the network: it notes each question and opens no sockets, since the base opens
// them only through its own create().
class RecordingSendRecv : public MdnsSendRecv {
public:
    void sendQuery(const std::string& name) override { sent.push_back(name); }
    void stop() override { stops++; }
    void setAndroidWifiNetworkHandle(uint64_t) override {}

    std::vector<std::string> sent;
    int stops = 0;
};

// Keeps the text of warnings only; the test of the store's limits counts them to see that a full
// store warns once and not for each refused record.
class CountingLogger : public log::Logger {
public:
    void log(log::LogRecord record) override
    {
        if (record.severity == log::WARN) {
            warnings.push_back(record.message);
        }
    }
    bool isEnabled(int) override { return true; }
    std::vector<std::string> warnings;
};

// The type and the subtype are two names under which the same instance can be browsed. The tests
// use this to tell records somebody asked for from those nobody did.
const std::string SERVICE = "_velto._udp.local.";
const std::string SUBTYPE = "pr-1-de-1._sub._velto._udp.local.";
const std::string INSTANCE = "pr-1-de-1._velto._udp.local.";
const std::string HOST = "pr-1-de-1.local.";

struct Result {
    boost::system::error_code ec;
    VeltoMdnsServiceItem item;
};

// Shared with the pending callback, so a result that arrives between two calls of drain() is kept
// for the next one.
struct Collector {
    std::vector<Result> results;
    bool waiting = false;
};

class MdnsCacheTest : public ::testing::Test {
protected:
    void SetUp() override { make(MdnsCache::MAX_RECORDS, MdnsCache::MAX_BYTES); }
    void TearDown() override
    {
        // Stopping completes the waits that drain() left pending, and the poll runs their
        // callbacks while the fixture still exists.
        cache->stop();
        io.poll();
    }

    // Replaces the cache, so that a test can choose smaller limits than SetUp did. The fake sender
    // is set before create(), because the factory hands out whatever sendRecv holds when it is
    // called. The clock reads the fixture's now: time moves only when a test changes it, and
    // expiry is looked at when the test calls tick().
    void make(size_t maxRecords, size_t maxBytes)
    {
        if (cache) {
            cache->stop();
        }
        sendRecv = std::make_shared<RecordingSendRecv>();
        cache = MdnsCache::create(
            io, logger,
            [this](boost::asio::io_context&, std::shared_ptr<log::Logger>, std::weak_ptr<MdnsPacketHandler>) {
                return sendRecv;
            },
            [this]() { return now; }, maxRecords, maxBytes);
    }

    // Every result the query has now, in order. One wait stays pending
    // between calls; stopping the cache completes it.
    std::vector<Result> drain(const std::shared_ptr<VeltoMdnsQuery>& query)
    {
        auto& c = collectors[query.get()];
        if (!c) {
            c = std::make_shared<Collector>();
        }
        // Each round makes sure that one wait is pending and runs what is ready. A result ends the
        // wait, so the loop starts another; a round that brings nothing new, or an error, ends it.
        // With two queued results it makes three rounds, and the third leaves its wait pending.
        while (true) {
            if (!c->waiting) {
                c->waiting = true;
                query->asyncWaitForItem([c = c](const boost::system::error_code& ec, const VeltoMdnsServiceItem& item) {
                    c->waiting = false;
                    c->results.push_back({ec, item});
                });
            }
            size_t before = c->results.size();
            io.poll();
            // poll() leaves the io_context stopped when it runs out of work, and later polls would
            // return at once without this.
            io.restart();
            if (c->results.size() == before || c->results.back().ec) {
                break;
            }
        }
        auto out = std::move(c->results);
        // A moved-from vector has no guaranteed contents, so it is emptied before its next use.
        c->results.clear();
        return out;
    }

    // Adds what a device would announce, in the order of reference: the PTRs name the instance,
    // the SRV names the host, and the address belongs to that host. Keep the PTRs first, as data
    // of an instance that nobody browses is expected to be dropped. The single notify at the end
    // lets a query see the set as one change.
    void announce(uint32_t ttl, uint16_t port = 5592, const std::string& address = "192.0.2.7")
    {
        cache->addPtrRecord(MdnsPtrRecord(ttl, SERVICE, INSTANCE, now));
        cache->addPtrRecord(MdnsPtrRecord(ttl, SUBTYPE, INSTANCE, now));
        cache->addSrvRecord(MdnsSrvRecord(ttl, INSTANCE, HOST, port, now));
        cache->addTxtRecord(MdnsTxtRecord(ttl, INSTANCE, {{"productid", "pr-1"}, {"deviceid", "de-1"}}, now));
        cache->addARecord(MdnsAddressRecord(ttl, HOST, boost::asio::ip::make_address(address), now));
        cache->notifyQueries();
    }

    boost::asio::io_context io;
    std::shared_ptr<CountingLogger> logger = std::make_shared<CountingLogger>();
    MdnsClock::time_point now{std::chrono::hours(1000)};
    std::shared_ptr<RecordingSendRecv> sendRecv;
    std::shared_ptr<MdnsCache> cache;
    std::map<VeltoMdnsQuery*, std::shared_ptr<Collector>> collectors;
};

TEST_F(MdnsCacheTest, AnsweredQueryReportsTheServiceOnceWithAllItsData)
{
    auto query = cache->query(SERVICE);
    // The question goes out when the query is made, without a tick.
    EXPECT_EQ(sendRecv->sent, std::vector<std::string>{SERVICE});
    announce(120);
    auto results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ec);
    const auto& item = results[0].item;
    EXPECT_EQ(item.getAction(), VeltoMdnsServiceItem::ADDED);
    EXPECT_EQ(item.getServiceInstanceName(), INSTANCE);
    EXPECT_EQ(item.getPort(), 5592);
    EXPECT_EQ(item.getTxtItems().at("deviceid"), "de-1");
    ASSERT_EQ(item.getAddresses().size(), 1u);
    EXPECT_EQ(item.getAddresses()[0].to_string(), "192.0.2.7");

    // A repeat only renews; a new address and a new port are updates.
    announce(120);
    EXPECT_TRUE(drain(query).empty());
    // The second address joins the first, as the count of two shows. The changed port further down
    // replaces the old one.
    announce(120, 5592, "192.0.2.8");
    results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::UPDATED);
    EXPECT_EQ(results[0].item.getAddresses().size(), 2u);
    announce(120, 6000);
    results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getPort(), 6000);

    // A later query learns of the cached instance at once.
    auto late = cache->query(SERVICE);
    results = drain(late);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::ADDED);
}

// Notifying after each record makes two events out of one service. Until the SRV arrives the port
// reads 0, so a user of the query has to be ready for an item without an endpoint.
TEST_F(MdnsCacheTest, PtrBeforeSrvIsAddedWithoutDataThenUpdated)
{
    auto query = cache->query(SERVICE);
    cache->addPtrRecord(MdnsPtrRecord(120, SERVICE, INSTANCE, now));
    cache->notifyQueries();
    cache->addSrvRecord(MdnsSrvRecord(120, INSTANCE, HOST, 5592, now));
    cache->notifyQueries();
    auto results = drain(query);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::ADDED);
    EXPECT_EQ(results[0].item.getPort(), 0);
    EXPECT_EQ(results[1].item.getAction(), VeltoMdnsServiceItem::UPDATED);
    EXPECT_EQ(results[1].item.getPort(), 5592);
}

// Only the subtype is browsed here. The first block must leave no trace, neither in the store nor
// as a result, even though one of its PTRs names the right instance under the plain type.
TEST_F(MdnsCacheTest, AnswersNobodyAskedForAreNotKept)
{
    auto query = cache->query(SUBTYPE);
    // The device's plain service type, another device and its host: nobody browses them.
    cache->addPtrRecord(MdnsPtrRecord(120, SERVICE, INSTANCE, now));
    cache->addPtrRecord(MdnsPtrRecord(120, "_other._tcp.local.", "x._other._tcp.local.", now));
    cache->addSrvRecord(MdnsSrvRecord(120, "x._other._tcp.local.", "x.local.", 1, now));
    cache->addTxtRecord(MdnsTxtRecord(120, "x._other._tcp.local.", {{"k", "v"}}, now));
    cache->addARecord(MdnsAddressRecord(120, "x.local.", boost::asio::ip::make_address("192.0.2.9"), now));
    cache->notifyQueries();
    EXPECT_EQ(cache->recordCount(), 0u);
    EXPECT_TRUE(drain(query).empty());
    announce(120);
    // The subtype's PTR, the instance's SRV and TXT and the host's address.
    EXPECT_EQ(cache->recordCount(), 4u);
}

TEST_F(MdnsCacheTest, StoreIsBoundedInRecordsAndBytes)
{
    // Eight PTRs with different targets are eight records, although they share one name. Five fit,
    // three are refused, and the refusals together give one warning.
    make(5, MdnsCache::MAX_BYTES);
    auto query = cache->query(SERVICE);
    for (int i = 0; i < 8; i++) {
        cache->addPtrRecord(MdnsPtrRecord(120, SERVICE, std::string("i").append(std::to_string(i)).append(".").append(SERVICE), now));
    }
    cache->notifyQueries();
    EXPECT_EQ(cache->recordCount(), 5u);
    EXPECT_EQ(logger->warnings.size(), 1u);
    EXPECT_EQ(drain(query).size(), 5u);
    // Records expire; then new ones fit again, and the next full period warns again.
    now += std::chrono::seconds(121);
    cache->tick();
    EXPECT_EQ(cache->recordCount(), 0u);
    for (int i = 0; i < 6; i++) {
        cache->addPtrRecord(MdnsPtrRecord(120, SERVICE, std::string("j").append(std::to_string(i)).append(".").append(SERVICE), now));
    }
    EXPECT_EQ(cache->recordCount(), 5u);
    EXPECT_EQ(logger->warnings.size(), 2u);

    // The PTR takes 18 + 28 = 46 bytes and the big TXT 28 + 1 + 150 + 1 = 180. Together they make
    // 226, over the limit of 200, so the TXT is refused. The small TXT takes 31 and brings the
    // total to 77.
    make(MdnsCache::MAX_RECORDS, 200);
    query = cache->query(SERVICE);
    cache->addPtrRecord(MdnsPtrRecord(120, SERVICE, INSTANCE, now));
    std::map<std::string, std::string> big{{"k", std::string(150, 'v')}};
    cache->addTxtRecord(MdnsTxtRecord(120, INSTANCE, big, now));
    EXPECT_EQ(cache->recordCount(), 1u);
    EXPECT_LE(cache->byteCount(), 200u);
    cache->addTxtRecord(MdnsTxtRecord(120, INSTANCE, {{"k", "v"}}, now));
    EXPECT_EQ(cache->recordCount(), 2u);
    // A replacement may not grow the store past its limit either.
    cache->addTxtRecord(MdnsTxtRecord(120, INSTANCE, big, now));
    EXPECT_EQ(cache->getTxtItems(INSTANCE).at("k"), "v");
}

// Two queries watch one instance through different PTRs. The goodbye concerns the plain type only,
// so the subtype's query must hear nothing until its own PTR expires.
TEST_F(MdnsCacheTest, GoodbyeAndExpiryRemoveTheService)
{
    auto query = cache->query(SERVICE);
    auto sub = cache->query(SUBTYPE);
    announce(120);
    drain(query);
    drain(sub);
    // A goodbye for the plain type's PTR: removed after its one more second,
    // by the first tick that comes later.
    cache->addPtrRecord(MdnsPtrRecord(1, SERVICE, INSTANCE, now));
    cache->notifyQueries();
    // Exactly at the expiry the record still counts as alive; the tick one second later removes
    // it.
    now += std::chrono::seconds(1);
    cache->tick();
    EXPECT_TRUE(drain(query).empty());
    now += std::chrono::seconds(1);
    cache->tick();
    auto results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::REMOVED);
    EXPECT_EQ(results[0].item.getServiceInstanceName(), INSTANCE);
    EXPECT_TRUE(results[0].item.getTxtItems().empty());
    EXPECT_TRUE(results[0].item.getAddresses().empty());
    EXPECT_EQ(results[0].item.getPort(), 0);
    EXPECT_TRUE(drain(sub).empty());

    // When the rest expires the subtype's PTR goes with its instance's data:
    // removed for the subtype, with no update for it from the same sweep.
    now += std::chrono::seconds(120);
    cache->tick();
    results = drain(sub);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::REMOVED);
    EXPECT_EQ(cache->recordCount(), 0u);
}

// A lifetime of 100 puts the refresh points at 70, 80, 90 and 95 seconds. At 69 none is due. At 94
// three are, and they are worked off one per tick, so the fourth tick asks nothing.
TEST_F(MdnsCacheTest, BrowsedNamesAreAskedForAgainBeforeTheyRunOut)
{
    auto query = cache->query(SERVICE);
    announce(100);
    sendRecv->sent.clear();
    now += std::chrono::seconds(69);
    cache->tick();
    EXPECT_TRUE(sendRecv->sent.empty());
    // Past 70 %, 80 % and 90 %: one question per tick.
    now += std::chrono::seconds(25);
    cache->tick();
    EXPECT_EQ(sendRecv->sent, std::vector<std::string>{SERVICE});
    cache->tick();
    cache->tick();
    cache->tick();
    EXPECT_EQ(sendRecv->sent.size(), 3u);
    // The answer renews the record and its refresh points.
    announce(100);
    sendRecv->sent.clear();
    cache->tick();
    EXPECT_TRUE(sendRecv->sent.empty());
}

// A query takes one wait at a time: the second is turned away with operation_in_progress while the
// first stays pending. After the stop that first wait must complete exactly once, and a new one
// must fail with stopped instead of hanging.
TEST_F(MdnsCacheTest, StopEndsWaitsAndLaterWaits)
{
    auto query = cache->query(SERVICE);
    std::vector<boost::system::error_code> codes;
    query->asyncWaitForItem([&](const boost::system::error_code& ec, const VeltoMdnsServiceItem&) { codes.push_back(ec); });
    query->asyncWaitForItem([&](const boost::system::error_code& ec, const VeltoMdnsServiceItem&) { codes.push_back(ec); });
    io.poll();
    io.restart();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], make_error_code(CommonError::operation_in_progress));
    announce(120);
    cache->stop();
    io.poll();
    io.restart();
    ASSERT_EQ(codes.size(), 2u);
    // The pending wait got the result pushed before the stop ran, or the stop.
    query->asyncWaitForItem([&](const boost::system::error_code& ec, const VeltoMdnsServiceItem&) { codes.push_back(ec); });
    io.poll();
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[2], make_error_code(CommonError::stopped));
    EXPECT_EQ(sendRecv->stops, 1);
}

// The device's answer builder and the client's parser meet without a socket.
TEST_F(MdnsCacheTest, DeviceAnswerBecomesAService)
{
    const char* subtypes[] = {"pr-1-de-1", "udptunnel"};
    const char* keys[] = {"productid", "deviceid", "fn"};
    const char* values[] = {"pr-1", "de-1", "Kitchen"};
    velto_mdns_server_service service = {"pr-1-de-1", subtypes, 2, keys, values, 3};
    // An IPv4 address uses only the first four bytes of the array; the IPv6 one is link-local, so
    // it needs a scope to be usable.
    velto_mdns_server_address addresses[2] = {{VELTO_MDNS_SERVER_IPV4, {192, 0, 2, 7}},
                                              {VELTO_MDNS_SERVER_IPV6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}};
    uint8_t buffer[1500];
    size_t length = 0;
    ASSERT_TRUE(velto_mdns_server_build_answer(&service, 0, false, false, addresses, 2, 5592, buffer, sizeof(buffer), &length));

    // The query has to exist before the packet comes in, as answers nobody asked for are not kept.
    // It browses the second subtype, which shows that the answer carries a PTR for it.
    auto query = cache->query("udptunnel._sub._velto._udp.local.");
    cache->handleMdnsPacket(std::span<const uint8_t>(buffer, length), MdnsInterface{3, "veth0"});
    auto results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    const auto& item = results[0].item;
    EXPECT_EQ(item.getServiceInstanceName(), INSTANCE);
    EXPECT_EQ(item.getPort(), 5592);
    EXPECT_EQ(item.getTxtItems().at("fn"), "Kitchen");
    ASSERT_EQ(item.getAddresses().size(), 2u);
    EXPECT_EQ(item.getAddresses()[0].to_string(), "192.0.2.7");
    ASSERT_TRUE(item.getAddresses()[1].is_v6());
    // The packet holds no scope; the 3 is the index of the interface it is said to have arrived
    // on.
    EXPECT_EQ(item.getAddresses()[1].to_v6().scope_id(), 3u);

    // The goodbye removes it.
    ASSERT_TRUE(velto_mdns_server_build_answer(&service, 0, false, true, addresses, 2, 5592, buffer, sizeof(buffer), &length));
    cache->handleMdnsPacket(std::span<const uint8_t>(buffer, length), MdnsInterface{3, "veth0"});
    // Two seconds take the clock past the one second that a goodbye leaves a record, so a single
    // tick removes the service.
    now += std::chrono::seconds(2);
    cache->tick();
    results = drain(query);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].item.getAction(), VeltoMdnsServiceItem::REMOVED);
}

} // namespace
} // namespace velto::mdns
