// The relay DTLS client against a DTLS relay node on 127.0.0.1 (the test
// relay, on its own thread), and against a silent UDP socket in virtual time.

#include <client_openssl/dtls_client_openssl.hpp>
#include <connection/test/virtual_link_timers.hpp>
#include <dtls_openssl/dtls_error.hpp>
#include <test_relay.hpp>
#include <util/common_error.hpp>
#include <util/test/run_io_until.hpp>
#include <util/util.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using ErrorCode = boost::system::error_code;

// The tests drive io themselves through runUntil, so a client handler runs either inside the call
// that was given it or while runUntil is waiting. That is why results are optionals captured by
// reference: an empty one means the handler has not run yet.
class DtlsClientTest : public ::testing::Test {
protected:
    // Runs the I/O context until the condition holds; false after the limit.
    template <typename F>
    bool runUntil(F condition, std::chrono::milliseconds limit = 5s)
    {
        return testing::runIoUntil(io, condition, limit);
    }

    DtlsClientOptions relayOptions(uint16_t port)
    {
        DtlsClientOptions options;
        options.host = "127.0.0.1";
        options.port = port;
        options.privateKey = key;
        options.certificate = createSelfSignedCertificate(key).value_or("");
        options.alpnProtocols = {"v5"};
        return options;
    }

    // A connected client, or a failed assertion.
    std::shared_ptr<DtlsClientOpenSSLImpl> connected(testing::TestRelay& relay,
                                                     std::optional<KeepAliveSettings> keepAlive = std::nullopt)
    {
        auto client = DtlsClientOpenSSLImpl::create(io, nullptr);
        // The settings go in before the connect, so the connection has them from its start.
        if (keepAlive) {
            client->setKeepAliveSettings(*keepAlive);
        }
        std::optional<ErrorCode> result;
        client->asyncConnect(relayOptions(relay.port()), [&](const ErrorCode& ec) { result = ec; });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        // A connect that never completed reads as a timeout here, so it fails the comparison
        // instead of dereferencing an empty optional. EXPECT is needed because ASSERT only works
        // in functions returning void; the client is returned even after a failure.
        EXPECT_EQ(result.value_or(DtlsError::timeout), DtlsError::ok);
        return client;
    }

    // Waits for a relay receive to end and returns its error.
    std::optional<ErrorCode> relayReceiveEnd(DtlsClientOpenSSLImpl& client, std::chrono::milliseconds limit)
    {
        std::optional<ErrorCode> result;
        client.asyncRecvRelay([&](const ErrorCode& ec, std::span<const uint8_t>) { result = ec; });
        runUntil([&] { return result.has_value(); }, limit);
        // Empty means the limit passed with the receive still pending.
        return result;
    }

    boost::asio::io_context io;
    // GoogleTest builds a new fixture for each test, so the key is fresh per test but shared by
    // the clients within one.
    std::string key = createPrivateKey();
};

TEST_F(DtlsClientTest, ConnectsAndShowsTheRelayNodesFingerprintAndAlpn)
{
    testing::TestRelay relay;
    auto client = DtlsClientOpenSSLImpl::create(io, nullptr);
    // Before a connect there is no peer to report: no fingerprint, no received traffic, no
    // connected state.
    EXPECT_FALSE(client->getPeerFingerprint().has_value());
    EXPECT_EQ(client->getReceivedCount(), 0u);
    EXPECT_FALSE(client->isConnected());

    std::optional<ErrorCode> result;
    client->asyncConnect(relayOptions(relay.port()), [&](const ErrorCode& ec) { result = ec; });
    // A second connect is refused inside the call and leaves the first alone.
    std::optional<ErrorCode> second;
    client->asyncConnect(relayOptions(relay.port()), [&](const ErrorCode& ec) { second = ec; });
    // The I/O context has not run since the second call, so a value here proves that the handler
    // ran inside it.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, DtlsError::invalid_state);

    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    ASSERT_EQ(*result, DtlsError::ok);
    EXPECT_TRUE(client->isConnected());
    auto fingerprint = client->getPeerFingerprint();
    ASSERT_TRUE(fingerprint.has_value());
    // The client returns raw bytes and the test relay returns hex text, hence the conversion.
    EXPECT_EQ(util::toHex(*fingerprint), relay.fingerprint());
    EXPECT_EQ(client->getAlpnProtocol(), "v5");
    EXPECT_GT(client->getReceivedCount(), 0u);
    EXPECT_GT(client->getSentCount(), 0u);
    EXPECT_EQ(client->maxPacketSize(), 1024);
}

TEST_F(DtlsClientTest, CarriesCoapRequestsToTheRelayNode)
{
    testing::TestRelay relay;
    auto client = connected(relay);
    auto request = client->createCoapRequest(1, "/no/such/resource");
    std::optional<ErrorCode> result;
    uint16_t status = 0;
    request->asyncExecute([&](const ErrorCode& ec, const coap::CoapResponse& response) {
        result = ec;
        status = response.getStatusCode();
    });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    // A 404 is still a completed exchange: the error code only tells whether a response came, and
    // the refusal itself is in the status code.
    EXPECT_FALSE(*result);
    EXPECT_EQ(status, 404);
}

TEST_F(DtlsClientTest, AnswersKeepAliveAndClosesOnceTheRelayNodeFallsSilent)
{
    testing::TestRelay relay;
    // Short settings: requests after 100 ms of silence, dead two requests later.
    auto client = connected(relay, KeepAliveSettings{100, 100, 2});
    std::optional<ErrorCode> ended;
    // This receive stays pending as a probe: its handler reports the moment the client goes down.
    client->asyncRecvRelay([&](const ErrorCode& ec, std::span<const uint8_t>) { ended = ec; });
    // While the relay node answers, the client stays up.
    runUntil([] { return false; }, 700ms);
    // Unanswered, the link would end after some 300 ms: 100 ms of silence, then two requests 100
    // ms apart. Still being up after 700 ms shows that the answers keep it alive.
    EXPECT_FALSE(ended.has_value());
    EXPECT_TRUE(client->isConnected());
    // A lower bound, since the exact number of requests in 700 ms depends on scheduling.
    EXPECT_GE(relay.stats().keepAliveRequests, 2);

    relay.setSilent(true);
    // The client has to notice the silence by its own timers. The limit of 3 s is about ten times
    // the expected 300 ms, to allow for a slow machine.
    ASSERT_TRUE(runUntil([&] { return ended.has_value(); }, 3s));
    EXPECT_EQ(*ended, CommonError::stopped);
    std::optional<ErrorCode> sent;
    uint8_t byte = 0x01;
    client->asyncSend(std::span<const uint8_t>(&byte, 1), [&](const ErrorCode& ec) { sent = ec; });
    // Sending on an ended client fails inside the call, without a run of the I/O context.
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, DtlsError::invalid_state);
}

TEST_F(DtlsClientTest, KeepAliveSettingsFromTheNetworkAreBounded)
{
    // An empty `out` means that the settings are refused as a whole; otherwise it holds the values
    // after clamping. The members of KeepAliveSettings are, in order, interval, retry interval and
    // retry count.
    struct Case {
        const char* name;
        KeepAliveSettings in;
        std::optional<KeepAliveSettings> out;
    };
    // 86400000 ms, the same bound that ClientLB uses. There a larger value drops the settings,
    // while here it is cut down to the bound.
    const int64_t day = 24 * 3600 * 1000;
    // A retry interval of zero or less is refused, but a positive one that is too small is raised,
    // so 0 gives nothing and 1 gives 100. The interval may be 0, and -5 becomes 0.
    const Case cases[] = {
        {"zero retry interval", {30000, 0, 15}, std::nullopt},
        {"negative retry interval", {30000, -1, 15}, std::nullopt},
        {"ordinary", {30000, 2000, 15}, KeepAliveSettings{30000, 2000, 15}},
        {"retry interval too short to be a keep-alive", {0, 1, 15}, KeepAliveSettings{0, 100, 15}},
        {"timers beyond a day", {INT64_MAX, INT64_MAX, 15}, KeepAliveSettings{day, day, 15}},
        {"negative interval", {-5, 2000, 15}, KeepAliveSettings{0, 2000, 15}},
        {"retry count beyond any use", {30000, 2000, UINT64_MAX}, KeepAliveSettings{30000, 2000, 1000}},
    };
    for (const auto& c : cases) {
        auto out = DtlsClientOpenSSLImpl::boundKeepAliveSettings(c.in);
        // Must be an ASSERT: the comparisons below dereference both optionals once `out` has a
        // value.
        ASSERT_EQ(out.has_value(), c.out.has_value()) << c.name;
        if (out) {
            EXPECT_EQ(out->interval, c.out->interval) << c.name;
            EXPECT_EQ(out->retryInterval, c.out->retryInterval) << c.name;
            EXPECT_EQ(out->maxRetries, c.out->maxRetries) << c.name;
        }
    }
    auto client = DtlsClientOpenSSLImpl::create(io, nullptr);
    KeepAliveSettings before = client->keepAliveSettings();
    // The default is accepted within a tenth of 2000 ms, so the test keeps the value it found and
    // compares with that later.
    EXPECT_GE(before.retryInterval, 1800);
    EXPECT_LE(before.retryInterval, 2200);
    // Refused settings leave the client as it was: the zero retry interval must not replace the
    // default.
    client->setKeepAliveSettings({30000, 0, 15});
    EXPECT_EQ(client->keepAliveSettings().retryInterval, before.retryInterval);
}

TEST_F(DtlsClientTest, PeerCloseNotifyEndsTheClient)
{
    testing::TestRelay relay;
    auto client = connected(relay);
    std::optional<ErrorCode> ended;
    // The receive is pending before the relay node closes, so the close itself has to end it.
    client->asyncRecvRelay([&](const ErrorCode& ec, std::span<const uint8_t>) { ended = ec; });
    relay.closeNotifyAll();
    ASSERT_TRUE(runUntil([&] { return ended.has_value(); }));
    // A close by the peer is reported with the same code as a keep-alive failure.
    EXPECT_EQ(*ended, CommonError::stopped);
    EXPECT_FALSE(client->isConnected());
    // A later receive never sees data from before the close.
    auto later = relayReceiveEnd(*client, 1s);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, CommonError::stopped);
}

TEST_F(DtlsClientTest, CloseAndStopActOnceBetweenThem)
{
    testing::TestRelay relay;
    {
        auto client = connected(relay);
        DtlsClientConnection facade(client);
        // Only the first of these three calls acts, so this client accounts for one close notify.
        facade.close();
        facade.close();
        facade.stop();
        // The facade's destruction is one more close, which does nothing now.
    }
    {
        auto client = connected(relay);
        DtlsClientConnection facade(client);
        // Stop comes first here, so the facade's destructor finds nothing left to close and no
        // close notify is sent.
        facade.stop();
    }
    {
        auto client = connected(relay);
        // Nothing is called on this facade: its destruction alone must send the close notify.
        DtlsClientConnection facade(client);
    }
    // One close notify from the first and the third client, none from the stopped one.
    EXPECT_TRUE(relay.waitFor([](const testing::TestRelayStats& s) { return s.closeNotifies >= 2; }));
    // The wait above returns as soon as the count reaches two. These extra 200 ms give a wrong
    // third close notify time to arrive before the exact check.
    runUntil([] { return false; }, 200ms);
    EXPECT_EQ(relay.stats().closeNotifies, 2);
    // Three handshakes show that the stopped client was really connected, so its missing close
    // notify is due to the stop.
    EXPECT_EQ(relay.stats().handshakes, 3);
}

TEST_F(DtlsClientTest, ClosingWhileConnectingCompletesTheConnectFirst)
{
    // Port 0 lets the system pick a free port. The socket is bound but never read, so the
    // handshake gets no answer and the connect stays pending.
    udp::socket silent(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto client = DtlsClientOpenSSLImpl::create(io, nullptr);
    std::vector<std::string> order;
    client->asyncConnect(relayOptions(silent.local_endpoint().port()), [&](const ErrorCode& ec) {
        // An unexpected code is recorded with its message, so the failed comparison below shows
        // what came instead.
        order.push_back(ec == DtlsError::closed ? "connect closed" : "connect " + ec.message());
    });
    // The I/O context has not run yet, so the close is requested while the connect is still
    // outstanding.
    client->asyncClose([&](const ErrorCode& ec) { order.push_back(ec ? "close failed" : "close"); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"connect closed", "close"}));
}

TEST_F(DtlsClientTest, RefusesUnusableAlpnListsWithoutCompletingInsideTheCall)
{
    // ALPN stores each name behind a one-byte length and forbids empty names, so 1 to 255 bytes
    // are possible; 0 and 256 are the nearest lengths outside.
    for (const std::string& bad : {std::string(), std::string(256, 'a')}) {
        auto client = DtlsClientOpenSSLImpl::create(io, nullptr);
        DtlsClientOptions options = relayOptions(9);
        // The bad name follows a good one, so checking only the first entry would not be enough.
        options.alpnProtocols = {"v5", bad};
        std::optional<ErrorCode> result;
        client->asyncConnect(options, [&](const ErrorCode& ec) { result = ec; });
        // Unlike a second connect, which is refused inside the call, this failure has to wait for
        // the I/O context.
        EXPECT_FALSE(result.has_value());
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, DtlsError::set_config_failed) << bad.size();
    }
}

// A relay node that never answers: the first flight is resent on OpenSSL's
// doubling schedule, and the connect gives up with a timeout.
TEST(DtlsClientVirtualTimeTest, SilentRelayNodeGetsTheHelloOnScheduleThenTimesOut)
{
    boost::asio::io_context io;
    // Time moves only when the test runs the next timer, so two minutes of resends pass without
    // real waiting.
    auto timers = std::make_shared<testing::VirtualLinkTimers>();
    udp::socket silent(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto client = DtlsClientOpenSSLImpl::create(io, nullptr, timers);
    const auto start = timers->now();
    DtlsClientOptions options;
    options.host = "127.0.0.1";
    options.port = silent.local_endpoint().port();
    options.alpnProtocols = {"v5"};
    std::optional<ErrorCode> result;
    client->asyncConnect(options, [&](const ErrorCode& ec) { result = ec; });

    std::vector<long> helloSeconds;
    // Runs the I/O context for 20 ms of real time, then reads each waiting datagram and notes the
    // virtual second at which it was found.
    auto drain = [&] {
        io.run_for(20ms);
        // The check for available data matters because receive_from would block on an empty
        // socket.
        while (silent.available() > 0) {
            std::array<uint8_t, 1500> buffer{};
            udp::endpoint from;
            silent.receive_from(boost::asio::buffer(buffer), from);
            helloSeconds.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(timers->now() - start).count()));
        }
    };
    // The resolver answers on its own thread; wait for the first hello.
    for (int i = 0; i < 100 && helloSeconds.empty(); ++i) {
        // At most 100 rounds of 20 ms, about 2 s of real time. Virtual time stands still
        // meanwhile, so the first hello counts as second 0.
        drain();
    }
    for (int steps = 0; steps < 20 && !result; ++steps) {
        // The 200 s bound lies well past the expected end at 123 s, so a connect that gives up
        // late still shows its real time. The step count keeps the loop finite if timers keep
        // coming.
        if (!timers->runNext(start + std::chrono::seconds(200))) {
            break;
        }
        drain();
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, DtlsError::timeout);
    // Waits of 1, 2, 4, 8, 16 and 32 s put the last hello at 63 s. The next wait would be 64 s,
    // but OpenSSL caps it at 60 s, which gives 63 + 60 = 123.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(timers->now() - start).count(), 123);
    EXPECT_EQ(helloSeconds, (std::vector<long>{0, 1, 3, 7, 15, 31, 63}));
}

} // namespace
} // namespace velto
