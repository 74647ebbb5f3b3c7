// Options, setters and getters of a connection, and the remote and local
// connect paths as far as this build has them, through the C interface.

#include "connection_support.hpp"
#include "fake_device.hpp"

#include <api/api_connection.hpp>
#include <api/api_context.hpp>
#include <client_relay/client_lb.hpp>
#include <connection/relay_channel_candidate.hpp>
#include <mdns_cpp/velto_mdns.hpp>

#include <nlohmann/json.hpp>

#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::FakeDevice;
using Json = nlohmann::json;

class ConnectionSettingsTest : public ConnectionFixture {
protected:
    // Parsing makes comparisons independent of key order. If the getter fails, text() returns an
    // empty string, which Json::parse rejects with an exception, so the failure cannot pass for an
    // empty set of options.
    Json options(VeltoClientConnection* c) { return Json::parse(text(&velto_client_connection_get_options, c)); }
};

TEST_F(ConnectionSettingsTest, FreshOptionsAndRoundTrip)
{
    // Made by hand rather than with newConnection(), which would apply options and a private key
    // and so hide the defaults. Pushing the handle into connections leaves the freeing to
    // TearDown.
    VeltoClientConnection* c = velto_client_connection_new(client);
    connections.push_back(c);
    // The raw text is kept beside the parsed form because spacing and key order are lost in
    // parsing and are checked further down.
    std::string fresh = text(&velto_client_connection_get_options, c);
    Json j = Json::parse(fresh);
    EXPECT_EQ(j["Remote"], true);
    EXPECT_EQ(j["Local"], true);
    EXPECT_EQ(j["Rendezvous"], true);
    EXPECT_EQ(j["ScanLocalConnect"], false);
    EXPECT_EQ(j["IgnoreDeviceNotAttached"], false);
    EXPECT_EQ(j["KeepAliveInterval"], 30000);
    EXPECT_EQ(j["KeepAliveRetryInterval"], 2000);
    EXPECT_EQ(j["KeepAliveMaxRetries"], 15);
    EXPECT_EQ(j["DtlsHelloTimeout"], 10000);
    EXPECT_EQ(j["MdnsTimeout"], 2000);
    EXPECT_EQ(j["ConnectTimeout"], 120000);
    EXPECT_EQ(j["ConnectionId"].get<std::string>().size(), 28u);
    EXPECT_EQ(fresh.find(' '), std::string::npos) << "compact";
    // Byte order puts upper case before lower case: after the shared "Connect", the T of
    // ConnectTimeout (0x54) sorts before the i of ConnectionId (0x69). An order that ignores case
    // would swap the two.
    EXPECT_LT(fresh.find("\"AppName\""), fresh.find("\"ConnectTimeout\"")) << "keys in byte order";
    EXPECT_LT(fresh.find("\"ConnectTimeout\""), fresh.find("\"ConnectionId\""));

    // Each value that has a default checked above differs from it here, so an option that was
    // silently dropped would show up in the comparison. Zero is accepted for KeepAliveInterval and
    // KeepAliveMaxRetries, though not for KeepAliveRetryInterval.
    const char* set = R"({"AppName":"app","AppVersion":"1.2","ConnectTimeout":5000,"DeviceId":"de-1",)"
                      R"("DtlsHelloTimeout":7,"IgnoreDeviceNotAttached":true,"KeepAliveInterval":0,)"
                      R"("KeepAliveMaxRetries":0,"KeepAliveRetryInterval":3,"Local":false,"MdnsTimeout":1,)"
                      R"("ProductId":"pr-1","Remote":false,"Rendezvous":false,"ScanLocalConnect":true,)"
                      R"("ServerConnectToken":"sct","ServerJwtToken":"jwt","ServerKey":"sk","ServerUrl":"https://x"})";
    ASSERT_EQ(velto_client_connection_set_options(c, set), VELTO_CLIENT_EC_OK);
    Json back = options(c);
    Json expected = Json::parse(set);
    // The id is the one key the getter adds to what was set. Taking it from the first read also
    // checks that setting options does not generate a new id, and the full comparison fails on any
    // further key.
    expected["ConnectionId"] = j["ConnectionId"];
    EXPECT_EQ(back, expected);
    EXPECT_EQ(velto_client_connection_set_options(c, "{}"), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(options(c), expected) << "an empty object changes nothing";
    // The getter's output therefore cannot be passed back unchanged; a caller copying settings
    // between connections has to drop ConnectionId first.
    EXPECT_EQ(velto_client_connection_set_options(c, text(&velto_client_connection_get_options, c).c_str()),
              VELTO_CLIENT_EC_INVALID_ARGUMENT)
        << "ConnectionId cannot be set";

    // The API key setter is the server key setter under another name.
    EXPECT_EQ(velto_client_connection_set_server_api_key(c, "api"), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(options(c)["ServerKey"], "api");
    EXPECT_EQ(velto_client_connection_set_server_key(c, "key2"), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(options(c)["ServerKey"], "key2");
}

TEST_F(ConnectionSettingsTest, RefusedOptionsChangeNothing)
{
    // At trace level the less severe lines reach the sink as well, so the checks below look at
    // more than errors.
    velto_client_set_log_level(client, "trace");
    VeltoClientConnection* c = velto_client_connection_new(client);
    connections.push_back(c);
    ASSERT_EQ(velto_client_connection_set_device_id(c, "before"), VELTO_CLIENT_EC_OK);
    // The whole text serves as the snapshot, so a change to any reported option is noticed, not
    // just one to DeviceId.
    std::string before = text(&velto_client_connection_get_options, c);
    struct Case {
        const char* json;
        const char* logged; // part of the error line, or null for none
    };
    // The JSON parser decides which check a number meets. 2000.0 and 1e3 are whole values but
    // parse as floating point, and 18446744073709551616 (2^64) no longer fits an unsigned 64-bit
    // integer and becomes floating point too, so these fail on type. 18446744073709551615 still
    // fits and gets as far as the range check. Cases that start with a valid DeviceId show that a
    // later failure also discards the good part.
    const Case cases[] = {
        {R"([1,2])", nullptr},
        {"42", nullptr},
        {R"({"DeviceId":"after","Bogus":1})", "unsupported option Bogus or invalid value type number"},
        {R"({"Remote":1})", "unsupported option Remote or invalid value type number"},
        {R"({"KeepAliveInterval":"30000"})", "unsupported option KeepAliveInterval or invalid value type string"},
        {R"({"ConnectTimeout":-1})", "unsupported option ConnectTimeout or invalid value type number"},
        {R"({"MdnsTimeout":2000.0})", "unsupported option MdnsTimeout or invalid value type number"},
        {R"({"ConnectTimeout":1e3})", "unsupported option ConnectTimeout or invalid value type number"},
        {R"({"ConnectTimeout":18446744073709551616})", "invalid value type number"},
        {R"({"DeviceId":null})", "unsupported option DeviceId or invalid value type null"},
        {R"({"remote":true})", "unsupported option remote"},
        {R"({"KeepAliveRetryInterval":0})", "KeepAliveRetryInterval must be greater than 0"},
        // Values that would wrap in signed timers or spin the core thread.
        {R"({"KeepAliveRetryInterval":18446744073709551615})", "larger than 2147483647"},
        {R"({"ConnectTimeout":2147483648})", "larger than 2147483647"},
        {R"({"KeepAliveMaxRetries":9223372036854775808})", "larger than 2147483647"},
        {R"({"DeviceId":"after","PrivateKey":"not a key"})", "invalid PrivateKey option"},
        {R"({"DeviceId":"after" // comment
})", "Cannot parse options"},
        {R"({"ServerKey":"sk-live-very-secret)", "Cannot parse options"},
    };
    for (const auto& t : cases) {
        // Clearing for each case ties the counted lines to that case. It also means that after the
        // loop the sink holds nothing from before the last case, so the unterminated ServerKey
        // text has to stay last for the checks on parse errors below to look at it.
        sink.clear();
        EXPECT_EQ(velto_client_connection_set_options(c, t.json), VELTO_CLIENT_EC_INVALID_ARGUMENT) << t.json;
        EXPECT_EQ(text(&velto_client_connection_get_options, c), before) << t.json;
        if (t.logged) {
            // Exactly one match is wanted: a missing line fails, and so does the same refusal
            // logged twice.
            EXPECT_EQ(sink.matching(t.logged).size(), 1u) << t.json;
        } else {
            // Valid JSON that is not an object is refused without a line of severity 0; less
            // severe lines are tolerated.
            for (const auto& r : sink.all()) {
                EXPECT_NE(r.severity, 0) << t.json << ": " << r.message;
            }
        }
    }
    // One less than the refused 2147483648, so the two together pin the limit to the exact value.
    EXPECT_EQ(velto_client_connection_set_options(c, R"({"ConnectTimeout":2147483647})"), VELTO_CLIENT_EC_OK)
        << "the largest accepted value";
    // A check that something is absent passes too early if a line is still on its way, so late
    // lines get a moment to arrive.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sink.matching("sk-live").empty()) << "parse errors do not quote the text";
    EXPECT_FALSE(sink.matching("at byte").empty());
    EXPECT_EQ(velto_client_connection_set_options(c, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
}

TEST_F(ConnectionSettingsTest, KeysCertificatesAndFingerprints)
{
    // newConnection() would install the fixture's private key, and the first check needs a
    // connection that has none.
    VeltoClientConnection* c = velto_client_connection_new(client);
    connections.push_back(c);
    VeltoClientError ec = VELTO_CLIENT_EC_OK;
    text(&velto_client_connection_get_client_fingerprint, c, &ec);
    EXPECT_EQ(ec, VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_connection_set_private_key(c, "garbage"), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_connection_set_private_key(c, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_connection_set_certificate(c, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    ASSERT_EQ(velto_client_connection_set_private_key(c, privateKey.c_str()), VELTO_CLIENT_EC_OK);
    std::string full = text(&velto_client_connection_get_client_fingerprint, c);
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_EQ(full.size(), 64u);
    EXPECT_EQ(full.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text(&velto_client_connection_get_client_fingerprint_full_hex, c), full);
    // The getter with the plain _hex suffix returns just the first half, 32 digits or 16 bytes.
    // Comparing its result with a full fingerprint would never match.
    EXPECT_EQ(text(&velto_client_connection_get_client_fingerprint_hex, c), full.substr(0, 32));
    // The search is case-sensitive and looks for the upper-case word found in the header of a PEM
    // private key.
    EXPECT_EQ(text(&velto_client_connection_get_options, c).find("PRIVATE"), std::string::npos);
    // The setter takes any non-null text without checking that it is a certificate. The result
    // shows up afterwards, when the fingerprint that was available a moment ago is gone.
    EXPECT_EQ(velto_client_connection_set_certificate(c, "no certificate"), VELTO_CLIENT_EC_OK);
    text(&velto_client_connection_get_client_fingerprint, c, &ec);
    EXPECT_EQ(ec, VELTO_CLIENT_EC_INVALID_STATE) << "a certificate without a key leaves no fingerprint";

    // Options through JSON take the key too.
    VeltoClientConnection* d = velto_client_connection_new(client);
    connections.push_back(d);
    // dump() escapes the line breaks inside the key, which raw JSON strings may not contain. Since
    // d gets the same key as c did, it must report the same fingerprint.
    Json j = {{"PrivateKey", privateKey}, {"DeviceId", "de"}};
    ASSERT_EQ(velto_client_connection_set_options(d, j.dump().c_str()), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(text(&velto_client_connection_get_client_fingerprint, d), full);
    EXPECT_EQ(options(d)["DeviceId"], "de");

    // Device fingerprint and type before connecting.
    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(velto_client_connection_get_device_fingerprint(d, &untouched), VELTO_CLIENT_EC_NOT_CONNECTED);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_DIRECT;
    EXPECT_EQ(velto_client_connection_get_type(d, &type), VELTO_CLIENT_EC_NOT_CONNECTED);
    EXPECT_EQ(type, VELTO_CLIENT_CONNECTION_TYPE_DIRECT);
}

TEST_F(ConnectionSettingsTest, DeviceWithoutFingerprintReadsAsNoValue)
{
    // Starts a connection attempt and then injects the CONNECTED event by hand, so that the future
    // completes without any handshake having supplied a certificate.
    VeltoClientConnection* c = newConnection();
    // Passing false skips velto_client_connection_end_of_direct_candidates(), so the connection is
    // not told that the list of candidates is complete.
    addDevice(c, 9, false);
    VeltoClientFuture* f = newFuture();
    // The fixture's connect() would block on the future, but the event that completes it has to be
    // posted between starting and waiting.
    velto_client_connection_connect(c, f);
    // The link reports CONNECTED while its engine holds no peer certificate.
    auto core = api::ApiConnection::fromHandle(c)->getConnection();
    // The event is handled on the core context instead of the test thread, and the test waits for
    // it before going on to the future.
    api::postAndWait(ctx().getCoreIoContext(),
                     [core]() { core->handleConnectionEvent(connection::ConnectionEvent::CONNECTED); });
    ASSERT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_OK);
    char* fingerprint = nullptr;
    // NONE here is distinct from the NOT_CONNECTED returned before connecting: the connection is
    // up, but there is no value to give.
    EXPECT_EQ(velto_client_connection_get_device_fingerprint(c, &fingerprint), VELTO_CLIENT_EC_NONE);
    EXPECT_EQ(velto_client_connection_get_device_fingerprint_hex(c, &fingerprint), VELTO_CLIENT_EC_NONE);
    EXPECT_EQ(fingerprint, nullptr) << "no empty string in place of a fingerprint";
}

TEST_F(ConnectionSettingsTest, SettersAfterConnectAndStopped)
{
    VeltoClientConnection* c = newConnection();
    // The default fixture options switch off the remote and local paths and no direct candidate is
    // added, so there is nothing to try. Even this failed attempt locks the settings for good, as
    // the loop below shows.
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    // These functions share one signature, which allows a single loop. The argument "{}" is also
    // valid for set_options, so a refusal can be put down to the state and not to the text.
    for (auto setter : {&velto_client_connection_set_product_id, &velto_client_connection_set_device_id,
                        &velto_client_connection_set_server_url, &velto_client_connection_set_server_key,
                        &velto_client_connection_set_server_api_key, &velto_client_connection_set_server_jwt_token,
                        &velto_client_connection_set_server_connect_token,
                        &velto_client_connection_set_application_name,
                        &velto_client_connection_set_application_version, &velto_client_connection_set_certificate,
                        &velto_client_connection_set_options}) {
        EXPECT_EQ(setter(c, "{}"), VELTO_CLIENT_EC_INVALID_STATE);
    }
    // Tested with a real key, because garbage is refused as INVALID_ARGUMENT on a new connection
    // and would leave the cause unclear.
    EXPECT_EQ(velto_client_connection_set_private_key(c, privateKey.c_str()), VELTO_CLIENT_EC_INVALID_STATE);
    // Unlike the setters, adding a candidate is still possible after connect, so bad arguments are
    // reported as such and not as a wrong state.
    EXPECT_EQ(velto_client_connection_add_direct_candidate(c, "127.0.0.1", 0), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_connection_add_direct_candidate(c, nullptr, 1), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_connection_add_direct_candidate(c, "no.such.host.invalid", 1), VELTO_CLIENT_EC_OK)
        << "a name that does not resolve is not reported here";

    // Stopping the context outranks the connection's own state: calls that worked before now
    // return STOPPED and leave the output pointer null. The handles still exist and are freed in
    // TearDown.
    velto_client_stop(client);
    char* out = nullptr;
    EXPECT_EQ(velto_client_connection_get_options(c, &out), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(velto_client_connection_get_info(c, &out), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(velto_client_connection_get_local_channel_error_code(c), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(velto_client_connection_end_of_direct_candidates(c), VELTO_CLIENT_EC_STOPPED);
}

TEST_F(ConnectionSettingsTest, RemotePathAndTheDefaultServerUrl)
{
    // The attempt is stopped before the load-balancer request, so no server
    // name (the default one included) is ever looked up.
    velto::connection::RelayChannelCandidate::setClientLBHook(
        [](velto::ClientLB& client) { client.httpClient()->stop(); });
    // The hook is static and would outlive this test. A destructor clears it on every way out of
    // the function, including an exception from options() when the text does not parse.
    struct HookReset {
        ~HookReset() { velto::connection::RelayChannelCandidate::setClientLBHook(nullptr); }
    } hookReset;
    struct Case {
        const char* options;
        VeltoClientError remote;
        const char* url; // ServerUrl afterwards
    };
    // Local is off throughout, which leaves the remote path as the only one that could run. A jwt
    // without a server key or connect token is not enough. STOPPED marks a case that got as far as
    // the hook. The product id is restricted when the default URL is built from it; with an
    // explicit ServerUrl, "evil.example" is accepted because it does not end up in a host name.
    const Case cases[] = {
        // Not attempted: credentials or identity missing.
        {R"({"Local":false,"ProductId":"pr-1","DeviceId":"de-1"})", VELTO_CLIENT_EC_INVALID_STATE, ""},
        {R"({"Local":false,"ProductId":"pr-1","DeviceId":"de-1","ServerJwtToken":"jwt"})",
         VELTO_CLIENT_EC_INVALID_STATE, ""},
        {R"({"Local":false,"DeviceId":"de-1","ServerKey":"sk"})", VELTO_CLIENT_EC_INVALID_STATE, ""},
        {R"({"Local":false,"ProductId":"pr-1","ServerKey":"sk"})", VELTO_CLIENT_EC_INVALID_STATE, ""},
        // A product id that would put another host into the default URL.
        {R"({"Local":false,"ProductId":"evil.example/x?","DeviceId":"de-1","ServerKey":"sk"})",
         VELTO_CLIENT_EC_INVALID_ARGUMENT, ""},
        {R"({"Local":false,"ProductId":"pr@evil.example","DeviceId":"de-1","ServerConnectToken":"t"})",
         VELTO_CLIENT_EC_INVALID_ARGUMENT, ""},
        {R"({"Local":false,"ProductId":"-pr","DeviceId":"de-1","ServerKey":"sk"})", VELTO_CLIENT_EC_INVALID_ARGUMENT,
         ""},
        // Attempted, with the default server URL or the one given.
        {R"({"Local":false,"ProductId":"pr-1","DeviceId":"de-1","ServerKey":"sk"})", VELTO_CLIENT_EC_STOPPED,
         "https://pr-1.clients.velto.net"},
        {R"({"Local":false,"ProductId":"evil.example","DeviceId":"de-1","ServerKey":"sk","ServerUrl":"https://s"})",
         VELTO_CLIENT_EC_STOPPED, "https://s"},
        {R"({"Local":false,"Remote":false,"ProductId":"pr-1","DeviceId":"de-1","ServerKey":"sk"})",
         VELTO_CLIENT_EC_NONE, ""},
    };
    for (const auto& t : cases) {
        VeltoClientConnection* c = newConnection(t.options);
        // Connecting gives the same general error for each case; the reason has to be read from
        // the remote channel's own code.
        EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS) << t.options;
        EXPECT_EQ(velto_client_connection_get_remote_channel_error_code(c), t.remote) << t.options;
        // The default URL is stored in the options only once the attempt goes ahead. A refused one
        // leaves ServerUrl empty.
        EXPECT_EQ(options(c)["ServerUrl"], t.url) << t.options;
        std::string info = text(&velto_client_connection_get_info, c);
        // With the remote path disabled no channel has anything to report, and info is the JSON
        // literal null instead of an empty object.
        if (t.remote == VELTO_CLIENT_EC_NONE) {
            EXPECT_EQ(info, "null");
        } else {
            EXPECT_EQ(info, "{\"UdpRelayError\":" + std::to_string(t.remote) + "}") << t.options;
        }
    }
}

// An mDNS client that answers every query with the items given to it, and never
// touches the network.
class FakeMdns : public mdns::VeltoMdns {
public:
    // Keeps a reference only, so the io_context has to outlive this object.
    explicit FakeMdns(boost::asio::io_context& io) : io_(io) {}
    // Answers are queued before the query is returned, so the caller finds them waiting. Items are
    // read at the time of the call; ones added to the list later do not reach a query already
    // made. With an empty list the query stays silent, which is how the timeout test gets its
    // missing answer.
    std::shared_ptr<mdns::VeltoMdnsQuery> query(const std::string& serviceName) override
    {
        auto q = std::make_shared<mdns::QueuedMdnsQuery>(io_, serviceName);
        std::lock_guard<std::mutex> lock(mutex);
        queried.push_back(serviceName);
        for (const auto& item : items) {
            q->pushItem(item);
        }
        return q;
    }
    void setAndroidWifiNetworkHandle(uint64_t) override {}
    void stop() override {}

    // Static because the factory creates the instance on the library's side and the test gets no
    // pointer to it. The state therefore carries over between tests and is cleared in SetUp; the
    // mutex covers queries made from another thread.
    static inline std::mutex mutex;
    static inline std::vector<std::string> queried;
    static inline std::vector<mdns::VeltoMdnsServiceItem> items;

private:
    boost::asio::io_context& io_;
};

class LocalConnectTest : public ConnectionSettingsTest {
protected:
    // The factory is installed before the base SetUp, which already works with the client context,
    // so that a client created there finds the fake in place. The inner block releases the mutex
    // before the base class runs.
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(FakeMdns::mutex);
            FakeMdns::queried.clear();
            FakeMdns::items.clear();
        }
        mdns::VeltoMdns::setFactory([](boost::asio::io_context& io, std::shared_ptr<log::Logger>) {
            return std::make_shared<FakeMdns>(io);
        });
        ConnectionSettingsTest::SetUp();
    }
    // The reverse order of SetUp: connections and context are freed while the fake is still
    // installed, and only then is the factory reset so that later tests are not affected.
    void TearDown() override
    {
        ConnectionSettingsTest::TearDown();
        mdns::VeltoMdns::setFactory(nullptr);
    }
    // Builds an answer whose text records carry the product and device ids to be matched. An empty
    // address list is allowed and gives an answer nobody can connect to; malformed address text
    // throws.
    static mdns::VeltoMdnsServiceItem item(int action, const std::string& product, const std::string& device,
                                           std::vector<std::string> addresses, uint16_t port)
    {
        std::vector<boost::asio::ip::address> list;
        for (const auto& a : addresses) {
            list.push_back(boost::asio::ip::make_address(a));
        }
        return mdns::VeltoMdnsServiceItem(action, "instance", {{"productid", product}, {"deviceid", device}}, list,
                                          port);
    }
    // As a fixture member it is destroyed after TearDown, so the device is still there while the
    // client side shuts down.
    FakeDevice device;
};

TEST_F(LocalConnectTest, FirstMatchingAnswerBecomesTheChannel)
{
    // The first three must be passed over: another device's id, a REMOVED notice, and a match
    // without an address. Their ports 1, 2 and 3 are not the fake device's, so choosing one by
    // mistake would not reach it. The fourth shows that UPDATED counts as an offer just as ADDED
    // would. The list is filled before connect() because query() copies it when called.
    FakeMdns::items = {
        item(mdns::VeltoMdnsServiceItem::ADDED, "pr-1", "other", {"127.0.0.1"}, 1),
        item(mdns::VeltoMdnsServiceItem::REMOVED, "pr-1", "de-1", {"127.0.0.1"}, 2),
        item(mdns::VeltoMdnsServiceItem::ADDED, "pr-1", "de-1", {}, 3),
        item(mdns::VeltoMdnsServiceItem::UPDATED, "pr-1", "de-1", {"127.0.0.1"}, device.port()),
    };
    // Local is left at its default of true. The 8000 ms limit is below the 10000 ms that connect()
    // waits, so the connection's own timeout would be reported first.
    VeltoClientConnection* c =
        newConnection(R"({"Remote":false,"ProductId":"pr-1","DeviceId":"de-1","ConnectTimeout":8000})");
    ASSERT_EQ(connect(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(device.pingsReceived.load(), 0) << "mDNS channels are not pinged";
    EXPECT_EQ(velto_client_connection_get_local_channel_error_code(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(text(&velto_client_connection_get_info, c), R"({"MdnsError":0})");
    // Starts as the wrong value, so that DIRECT below can only have been written by the getter.
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_RELAY;
    EXPECT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(type, VELTO_CLIENT_CONNECTION_TYPE_DIRECT);
    std::lock_guard<std::mutex> lock(FakeMdns::mutex);
    // With ScanLocalConnect off, a single query is made, for a subtype built from the product and
    // device ids.
    EXPECT_EQ(FakeMdns::queried, std::vector<std::string>{"pr-1-de-1._sub._velto._udp.local."});
}

TEST_F(LocalConnectTest, NoAnswerEndsAtTheMdnsTimeout)
{
    // ScanLocalConnect switches the query to the general service name, checked below. The 300 ms
    // replaces the default of 2000 to keep the test short.
    VeltoClientConnection* c = newConnection(
        R"({"Remote":false,"ProductId":"pr-1","DeviceId":"de-1","ScanLocalConnect":true,"MdnsTimeout":300})");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    // The bound is 20 ms under the configured 300 to allow for timer and clock rounding. It proves
    // that the attempt really waited and did not give up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
    EXPECT_EQ(velto_client_connection_get_local_channel_error_code(c), VELTO_CLIENT_EC_NOT_FOUND);
    EXPECT_EQ(text(&velto_client_connection_get_info, c), "{\"MdnsError\":13}");
    std::lock_guard<std::mutex> lock(FakeMdns::mutex);
    EXPECT_EQ(FakeMdns::queried, std::vector<std::string>{"_velto._udp.local."});

    // Without product and device ids there is nothing to match, and the local path reports
    // INVALID_STATE instead of NOT_FOUND. The lock taken above is held until the test ends, so a
    // call to query() from this attempt would block on it.
    VeltoClientConnection* unnamed = newConnection(R"({"Remote":false})");
    EXPECT_EQ(connect(unnamed), VELTO_CLIENT_EC_NO_CHANNELS);
    EXPECT_EQ(velto_client_connection_get_local_channel_error_code(unnamed), VELTO_CLIENT_EC_INVALID_STATE);
}

} // namespace
} // namespace velto
