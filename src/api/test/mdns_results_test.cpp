// The mDNS results API over a stand-in mDNS client that the test feeds.
#include "api_test_support.hpp"

#include <mdns_cpp/velto_mdns.hpp>

#include <map>
#include <mutex>

namespace velto {
namespace {

// Feeds mDNS items into the client by hand and checks what the C listener functions hand back. The
// fixture installs a factory, so the client works with a FeedableMdns whose query() returns a
// queue-backed query and also keeps it in a static list. A test starts a resolver on a listener,
// fetches the newest query with lastQuery(), pushes items into it and collects them through
// waitResult(). The list and its mutex are static because the factory creates the object and the
// tests hold no pointer to it.
class FeedableMdns : public mdns::VeltoMdns {
public:
    explicit FeedableMdns(boost::asio::io_context& io) : io_(io) {}
    std::shared_ptr<mdns::VeltoMdnsQuery> query(const std::string& serviceName) override
    {
        auto q = std::make_shared<mdns::QueuedMdnsQuery>(io_, serviceName);
        // The test reads the same list through lastQuery(), so every access to it takes this lock.
        std::lock_guard<std::mutex> lock(mutex);
        queries.push_back(q);
        return q;
    }
    void setAndroidWifiNetworkHandle(uint64_t) override {}
    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The list is shared by all instances, so this stops every query kept in it, whichever
        // object made it. SetUp empties it first, which leaves only the running test's queries
        // here.
        for (auto& q : queries) {
            q->stop();
        }
    }

    static inline std::mutex mutex;
    static inline std::vector<std::shared_ptr<mdns::QueuedMdnsQuery>> queries;

private:
    boost::asio::io_context& io_;
};

class MdnsResultsTest : public testing::ClientFixture {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(FeedableMdns::mutex);
            FeedableMdns::queries.clear();
        }
        // The factory is set before the base SetUp, after which client is ready for use, so that a
        // resolver the client builds gets the feedable kind from the start.
        mdns::VeltoMdns::setFactory([](boost::asio::io_context& io, std::shared_ptr<log::Logger>) {
            return std::make_shared<FeedableMdns>(io);
        });
        ClientFixture::SetUp();
        velto_client_set_log_level(client, "trace");
        listener = velto_client_listener_new(client);
        future = velto_client_future_new(client);
    }
    void TearDown() override
    {
        // Both handles were made from client, so they are freed before the base fixture tears
        // down. The factory and the kept queries are global and are reset last, so that the next
        // test starts without them.
        velto_client_future_free(future);
        velto_client_listener_free(listener);
        ClientFixture::TearDown();
        mdns::VeltoMdns::setFactory(nullptr);
        std::lock_guard<std::mutex> lock(FeedableMdns::mutex);
        FeedableMdns::queries.clear();
    }

    // Gives the query of the latest successful init, or null when none was made. Tests that start
    // several resolvers must call it right after the init they mean.
    std::shared_ptr<mdns::QueuedMdnsQuery> lastQuery()
    {
        std::lock_guard<std::mutex> lock(FeedableMdns::mutex);
        return FeedableMdns::queries.empty() ? nullptr : FeedableMdns::queries.back();
    }
    // Starts a wait on the fixture's listener and blocks until it resolves. The result pointer is
    // filled in when an item arrives, which can be after the first call has returned, so it must
    // stay valid until the wait ends.
    VeltoClientError waitResult(VeltoClientFuture* f, VeltoClientMdnsResult** result)
    {
        velto_client_listener_new_mdns_result(listener, f, result);
        return velto_client_future_timed_wait(f, 5000);
    }

    VeltoClientListener* listener = nullptr;
    VeltoClientFuture* future = nullptr;
};

TEST_F(MdnsResultsTest, ResultsCarryTheServiceAndItsTxtRecord)
{
    // A null subtype asks for the plain service name, just as the empty string does in the next
    // test.
    ASSERT_EQ(velto_client_mdns_resolver_init_listener(client, listener, nullptr), VELTO_CLIENT_EC_OK);
    auto query = lastQuery();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->serviceName(), "_velto._udp.local.");
    // All the items are pushed before the first wait begins, so the loop further down also proves
    // that they are queued and come out in the order they went in.
    query->pushItem(mdns::VeltoMdnsServiceItem(mdns::VeltoMdnsServiceItem::ADDED, "pr-1-de-1._velto._udp.local.",
                                               {{"productid", "pr-1"}, {"deviceid", "de-1"}, {"x", ""}}, {}, 5592));
    query->pushItem(mdns::MdnsServiceRemovedItem("gone._velto._udp.local."));
    // "ProductId" differs from "productid" only in case, so the product id reads as empty although
    // the TXT text still shows the key. The byte 0xff can't occur in UTF-8 and comes out as the
    // three bytes ef bf bd.
    query->pushItem(mdns::VeltoMdnsServiceItem(mdns::VeltoMdnsServiceItem::UPDATED, "odd._velto._udp.local.",
                                               {{"ProductId", "pr-1"}, {"fn", "bad \xff bytes"}}, {}, 1));

    struct Expected {
        // An added item gives 0, an updated one 1 and a removed one 2.
        int action;
        const char* instance;
        const char* productId;
        const char* deviceId;
        // The TXT record as JSON text with its keys sorted: "deviceid" comes first although
        // "productid" was pushed first. A removed item carries no record and gives "null".
        const char* txt;
    };
    const Expected expected[] = {
        {0, "pr-1-de-1._velto._udp.local.", "pr-1", "de-1", R"({"deviceid":"de-1","productid":"pr-1","x":""})"},
        {2, "gone._velto._udp.local.", "", "", "null"},
        // The lookup of the ids is exact; bytes that are not UTF-8 are replaced.
        {1, "odd._velto._udp.local.", "", "", "{\"ProductId\":\"pr-1\",\"fn\":\"bad \xef\xbf\xbd bytes\"}"},
    };
    std::vector<VeltoClientMdnsResult*> results;
    for (const Expected& e : expected) {
        // Reset in each round, so a pointer that isn't null was written by this round's wait.
        VeltoClientMdnsResult* result = nullptr;
        ASSERT_EQ(waitResult(future, &result), VELTO_CLIENT_EC_OK);
        ASSERT_NE(result, nullptr);
        // The results are kept rather than freed here because one is read again after the stop.
        // The caller owns them and frees them at the end.
        results.push_back(result);
        EXPECT_EQ(velto_client_mdns_result_get_action(result), e.action);
        EXPECT_STREQ(velto_client_mdns_result_get_service_instance_name(result), e.instance);
        EXPECT_STREQ(velto_client_mdns_result_get_product_id(result), e.productId);
        EXPECT_STREQ(velto_client_mdns_result_get_device_id(result), e.deviceId);
        EXPECT_STREQ(velto_client_mdns_result_get_txt_items(result), e.txt);
    }
    EXPECT_FALSE(sink.matching("action: VELTO_CLIENT_MDNS_ACTION_REMOVE").empty());
    // Delivered results stay readable after the client stops.
    velto_client_stop(client);
    EXPECT_STREQ(velto_client_mdns_result_get_product_id(results[0]), "pr-1");
    for (auto* r : results) {
        velto_client_mdns_result_free(r);
    }
}

TEST_F(MdnsResultsTest, InitNamesTheServiceOnce)
{
    struct Case {
        const char* subtype;
        VeltoClientError result;
        // Null where the case checks only the error code.
        const char* serviceName;
    };
    // 63 bytes is the longest label DNS allows, so the two strings sit on either side of the
    // limit. The cases hold bare c_str() pointers, so both strings must outlive them.
    const std::string longest(63, 's');
    const std::string tooLong(64, 's');
    const std::vector<Case> cases = {
        {"", VELTO_CLIENT_EC_OK, "_velto._udp.local."},
        {"udptunnel", VELTO_CLIENT_EC_OK, "udptunnel._sub._velto._udp.local."},
        {longest.c_str(), VELTO_CLIENT_EC_OK, nullptr},
        // A subtype is one DNS label: a longer one is refused, not cut short.
        {tooLong.c_str(), VELTO_CLIENT_EC_INVALID_ARGUMENT, nullptr},
    };
    for (const Case& c : cases) {
        // A listener accepts one init in its life, so each case needs a fresh one.
        VeltoClientListener* l = velto_client_listener_new(client);
        EXPECT_EQ(velto_client_mdns_resolver_init_listener(client, l, c.subtype), c.result) << c.subtype;
        if (c.serviceName != nullptr) {
            EXPECT_EQ(lastQuery()->serviceName(), c.serviceName);
        }
        velto_client_listener_free(l);
    }
    ASSERT_EQ(velto_client_mdns_resolver_init_listener(client, listener, nullptr), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_mdns_resolver_init_listener(client, listener, nullptr), VELTO_CLIENT_EC_INVALID_STATE);
    // Stopping doesn't make the listener fresh again: a further init still gives INVALID_STATE,
    // not STOPPED.
    velto_client_listener_stop(listener);
    EXPECT_EQ(velto_client_mdns_resolver_init_listener(client, listener, nullptr), VELTO_CLIENT_EC_INVALID_STATE);
}

TEST_F(MdnsResultsTest, WaitsOneAtATimeUntilStopped)
{
    // Never dereferenced, only compared. As it is neither null nor a real result, a write of
    // either kind would show.
    auto* marker = reinterpret_cast<VeltoClientMdnsResult*>(0x1);
    VeltoClientMdnsResult* result = marker;
    // Without a kind the listener refuses at once and leaves the pointer alone.
    EXPECT_EQ(waitResult(future, &result), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(result, marker);

    ASSERT_EQ(velto_client_mdns_resolver_init_listener(client, listener, "udptunnel"), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* second = velto_client_future_new(client);
    VeltoClientMdnsResult* first = nullptr;
    VeltoClientMdnsResult* other = nullptr;
    // This wait stays pending while a second one is tried. The second is refused at once and
    // leaves the first intact, which then receives the item pushed below.
    velto_client_listener_new_mdns_result(listener, future, &first);
    EXPECT_EQ(waitResult(second, &other), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS);
    lastQuery()->pushItem(mdns::MdnsServiceRemovedItem("a._velto._udp.local."));
    ASSERT_EQ(velto_client_future_timed_wait(future, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_STREQ(velto_client_mdns_result_get_service_instance_name(first), "a._velto._udp.local.");
    velto_client_mdns_result_free(first);

    // A wait already pending when the listener stops ends with STOPPED, and so does one started
    // afterwards.
    velto_client_listener_new_mdns_result(listener, future, &first);
    velto_client_listener_stop(listener);
    EXPECT_EQ(velto_client_future_timed_wait(future, 5000), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(waitResult(second, &other), VELTO_CLIENT_EC_STOPPED);
    velto_client_future_free(second);
}

} // namespace
} // namespace velto
