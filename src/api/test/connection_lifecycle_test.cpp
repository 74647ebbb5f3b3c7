// Connects that fail, and stops and frees at every point of a connect. A
// device that stays silent, or answers pings but no handshake, is the
// in-process fake; a device that simply works is the device runtime.

#include "connection_support.hpp"
#include "fake_device.hpp"

#include <api/api_connection.hpp>
#include <api/api_context.hpp>

#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::DeviceRuntimeFixture;
using testing::FakeDevice;
using Clock = std::chrono::steady_clock;

// Each test tells the fake which steps to leave unanswered before it connects, and so decides
// where the connect gets stuck.
class ConnectionLifecycleTest : public ConnectionFixture {
protected:
    FakeDevice device;
};

class ConnectionLifecycleRuntimeTest : public DeviceRuntimeFixture {};

// With the candidate list complete and no ping answered, the connect gives up by itself after the
// last ping, long before any connect timeout.
TEST_F(ConnectionLifecycleTest, NoAnsweringCandidateFailsAfterTheFourthPing)
{
    device.configure([](FakeDevice::Settings& s) { s.answerPings = false; });
    VeltoClientConnection* c = newConnection();
    VeltoClientListener* events = listen(c);
    addDevice(c, device.port());
    auto start = Clock::now();
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    auto took = Clock::now() - start;
    // The last ping goes out at 1500 ms, so the connect cannot fail before that; the bound leaves
    // 100 ms for timer inaccuracy.
    EXPECT_GE(took, 1400ms) << "pings at 0, 500, 1000 and 1500 ms";
    EXPECT_LT(took, 3000ms);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED) << "CLOSED precedes the completion";
    // NOT_FOUND means that candidates were tried and none answered; a connect without candidates
    // leaves NONE.
    EXPECT_EQ(velto_client_connection_get_direct_candidates_channel_error_code(c), VELTO_CLIENT_EC_NOT_FOUND);
    // A connect that ran and failed is final: the connection cannot be configured again. Compare a
    // connect refused for a missing key, which leaves it configurable.
    EXPECT_EQ(velto_client_connection_set_product_id(c, "pr-x"), VELTO_CLIENT_EC_INVALID_STATE);
    // Longer than the 500 ms between pings, so a fifth one would have arrived before the count is
    // checked.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(device.pingsReceived.load(), 4) << "four pings, and none once the connection stopped";
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

// No candidate is added, so there is nothing to wait for: the connect must fail within 500 ms,
// less than the time to a second ping.
TEST_F(ConnectionLifecycleTest, NothingToTryFailsAtOnceWithNoChannels)
{
    VeltoClientConnection* c = newConnection();
    auto start = Clock::now();
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_NO_CHANNELS);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(velto_client_connection_get_direct_candidates_channel_error_code(c), VELTO_CLIENT_EC_NONE);
}

// Pings are answered, so the candidate is found and the connect moves on to the handshake, which
// then gets no reply.
TEST_F(ConnectionLifecycleTest, SilentDeviceEndsAtTheHelloTimeout)
{
    device.configure([](FakeDevice::Settings& s) { s.answerHandshake = false; });
    // The two timeouts are far apart on purpose. Both would give TIMEOUT, so only the elapsed time
    // tells which one fired: about 400 ms for the hello, 8000 ms for the connect.
    VeltoClientConnection* c =
        newConnection(R"({"Remote":false,"Local":false,"ConnectTimeout":8000,"DtlsHelloTimeout":400})");
    addDevice(c, device.port());
    auto start = Clock::now();
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_TIMEOUT);
    EXPECT_LT(Clock::now() - start, 3000ms) << "the link's hello timeout, not the connect timeout";
    // Proves that the handshake had begun, so the timeout did not come from the ping stage.
    EXPECT_GE(device.connectionPackets.load(), 1);
}

// While more candidates may still be added, unanswered pings do not end the connect; only its own
// timeout does.
TEST_F(ConnectionLifecycleTest, OpenCandidateListEndsAtTheConnectTimeout)
{
    device.configure([](FakeDevice::Settings& s) { s.answerPings = false; });
    VeltoClientConnection* c =
        newConnection(R"({"Remote":false,"Local":false,"ConnectTimeout":2500,"DtlsHelloTimeout":400})");
    VeltoClientListener* events = listen(c);
    // The false leaves the candidate list open. With the list ended, the same silent device would
    // give NO_CHANNELS soon after 1500 ms.
    addDevice(c, device.port(), false);
    auto start = Clock::now();
    EXPECT_EQ(connect(c), VELTO_CLIENT_EC_TIMEOUT);
    // Well past the last ping at 1500 ms and 100 ms short of the 2500 ms timeout. The 400 ms hello
    // timeout plays no part, as no handshake starts.
    EXPECT_GE(Clock::now() - start, 2400ms);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
}

// Tells a connect that is refused from one that runs: a refusal resolves its future at once and
// changes nothing, whether the key is missing or another connect came first.
TEST_F(ConnectionLifecycleRuntimeTest, SecondConnectAndConnectWithoutKey)
{
    VeltoClientConnection* bare = velto_client_connection_new(client);
    // Made without the newConnection helper, so that it has no key yet, and therefore entered in
    // the fixture's list by hand.
    connections.push_back(bare);
    VeltoClientFuture* f = newFuture();
    velto_client_connection_connect(bare, f);
    EXPECT_EQ(velto_client_future_error_code(f), VELTO_CLIENT_EC_INVALID_STATE) << "resolved before returning";
    EXPECT_EQ(velto_client_connection_set_options(bare, kLoopbackOptions), VELTO_CLIENT_EC_OK)
        << "a refused connect leaves the connection configurable";
    EXPECT_EQ(velto_client_connection_set_private_key(bare, privateKey.c_str()), VELTO_CLIENT_EC_OK);
    addDevice(bare, device.localPort);
    VeltoClientFuture* first = newFuture();
    velto_client_connection_connect(bare, first);
    VeltoClientFuture* second = newFuture();
    velto_client_connection_connect(bare, second);
    // INVALID_STATE whether the first connect is still running or already done, so the check does
    // not depend on timing.
    EXPECT_EQ(velto_client_future_error_code(second), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_future_timed_wait(first, 5000), VELTO_CLIENT_EC_OK);
    // Once connected, direct candidates can no longer be enabled, yet ending the list is still
    // accepted.
    EXPECT_EQ(velto_client_connection_enable_direct_candidates(bare), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_connection_end_of_direct_candidates(bare), VELTO_CLIENT_EC_OK);

    VeltoClientFuture* closeIdle = newFuture();
    VeltoClientConnection* idle = newConnection();
    velto_client_connection_close(idle, closeIdle);
    // Nothing was ever connected, so the close is refused before the call returns.
    EXPECT_EQ(velto_client_future_error_code(closeIdle), VELTO_CLIENT_EC_NOT_CONNECTED);

    VeltoClientFuture* close1 = newFuture();
    VeltoClientFuture* close2 = newFuture();
    velto_client_connection_close(bare, close1);
    velto_client_connection_close(bare, close2);
    // On loopback the first close may already be done when the second comes.
    VeltoClientError secondClose = velto_client_future_timed_wait(close2, 5000);
    EXPECT_TRUE(secondClose == VELTO_CLIENT_EC_OPERATION_IN_PROGRESS || secondClose == VELTO_CLIENT_EC_STOPPED)
        << secondClose;
    EXPECT_EQ(velto_client_future_timed_wait(close1, 5000), VELTO_CLIENT_EC_OK);
}

// Where in a connect the application lets go of the connection.
enum class Point { RightAfterConnect, DuringPings, DuringHandshake, WhileConnected };
// Free gives up the handle, Stop ends one connection and keeps its handle, StopContext stops the
// whole client with the connection in it.
enum class How { Free, Stop, StopContext };

class StopDuringConnect : public ConnectionLifecycleTest,
                          public ::testing::WithParamInterface<std::tuple<Point, How>> {};

// Brings a connect to the chosen point, starts a request and a stream read there, lets go in the
// chosen way and checks that the three pending futures end. The request and stream handles are
// freed last, after the connection has gone.
TEST_P(StopDuringConnect, EveryFutureResolvesOnceAndNothingLeaks)
{
    auto [point, how] = GetParam();
    // Right after the connect the device has not answered yet: it answers no
    // ping, so the stop surely finds the connect pending.
    device.configure([point](FakeDevice::Settings& s) {
        // The ping stage holds the connect back for two of the points, the handshake for a third;
        // for WhileConnected both are answered.
        s.answerPings = point != Point::DuringPings && point != Point::RightAfterConnect;
        s.answerHandshake = point != Point::DuringHandshake;
    });
    // With 20 s timeouts and waits of at most 5 s, a connect that ends as STOPPED was ended by the
    // stop and not by a timer.
    VeltoClientConnection* c = newConnection(
        R"({"Remote":false,"Local":false,"ConnectTimeout":20000,"DtlsHelloTimeout":20000})");
    VeltoClientListener* events = listen(c);
    // During the pings the list stays open, otherwise the connect could end by itself with
    // NO_CHANNELS after the fourth ping.
    addDevice(c, device.port(), point != Point::DuringPings);
    VeltoClientCoap* coap = velto_client_coap_new(c, "GET", "silent");
    VeltoClientStream* stream = velto_client_stream_new(c);
    ASSERT_NE(stream, nullptr);
    VeltoClientFuture* connected = newFuture();
    velto_client_connection_connect(c, connected);
    counted(connected);
    switch (point) {
        case Point::RightAfterConnect: break;
        case Point::DuringPings:
            // The second ping goes out at 500 ms, so the limit of 100 × 10 ms = 1 s leaves room
            // for a slow machine.
            for (int i = 0; i < 100 && device.pingsReceived < 2; i++) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_GE(device.pingsReceived.load(), 2);
            break;
        case Point::DuringHandshake:
            // A first handshake packet at the fake shows that the pings are over and the client is
            // waiting for a reply that will not come.
            for (int i = 0; i < 200 && device.connectionPackets < 1; i++) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_GE(device.connectionPackets.load(), 1);
            break;
        case Point::WhileConnected:
            ASSERT_EQ(velto_client_future_timed_wait(connected, 5000), VELTO_CLIENT_EC_OK);
            break;
    }
    VeltoClientFuture* executed = newFuture();
    velto_client_coap_execute(coap, executed);
    counted(executed);
    size_t read = 0;
    char buffer[8];
    VeltoClientFuture* reading = newFuture();
    // The stream was never opened, so no particular error is expected, only that the future
    // resolves. The buffer and the count are locals and must outlive the read; the wait on it
    // below sees to that.
    velto_client_stream_read_some(stream, reading, buffer, sizeof(buffer), &read);
    counted(reading);

    auto start = Clock::now();
    switch (how) {
        case How::Free:
            velto_client_connection_free(c);
            // The handle is gone, so it must leave the fixture's list or it would be used again at
            // cleanup.
            connections.clear();
            break;
        case How::Stop: velto_client_connection_stop(c); break;
        case How::StopContext: velto_client_stop(client); break;
    }
    // Measures the call alone: it must not sit out the 20 s timeouts.
    EXPECT_LT(Clock::now() - start, 2s) << "no hang";
    // When the connect had already succeeded, the later stop must not change its result, so
    // waiting again still gives OK.
    VeltoClientError expectedConnect = point == Point::WhileConnected ? VELTO_CLIENT_EC_OK : VELTO_CLIENT_EC_STOPPED;
    EXPECT_EQ(velto_client_future_timed_wait(connected, 3000), expectedConnect);
    // A request made before the link is up is refused as not connected; one
    // in flight ends with the stop.
    EXPECT_EQ(velto_client_future_timed_wait(executed, 3000),
              point == Point::WhileConnected ? VELTO_CLIENT_EC_STOPPED : VELTO_CLIENT_EC_NOT_CONNECTED);
    EXPECT_NE(velto_client_future_timed_wait(reading, 3000), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    // Events and the once-only count are checked for Free and Stop; after a client stop the test
    // looks at the futures alone.
    if (how != How::StopContext) {
        // The CONNECTED event is still queued from earlier and has to be taken before CLOSED can
        // be seen.
        if (point == Point::WhileConnected) {
            EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
        }
        // CLOSED comes even if the link was never up, and even after the free, since the listener
        // is a handle of its own.
        EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
        EXPECT_EQ(nextEvent(events, 500), -1);
        EXPECT_TRUE(counter.allOnce(countedFutures));
    }
    velto_client_coap_free(coap);
    velto_client_stream_free(stream);
}

// Four points times three ways give 12 tests.
INSTANTIATE_TEST_SUITE_P(Points, StopDuringConnect,
                         ::testing::Combine(::testing::Values(Point::RightAfterConnect, Point::DuringPings,
                                                              Point::DuringHandshake, Point::WhileConnected),
                                            ::testing::Values(How::Free, How::Stop, How::StopContext)));

// After a client stop, new objects can still be made, so callers need not handle null; their
// operations then end as STOPPED.
TEST_F(ConnectionLifecycleTest, StoppedContextStillMakesStoppedConnections)
{
    velto_client_set_log_level(client, "trace");
    velto_client_stop(client);
    // Cleared after the stop, with trace still set, so the empty search at the end speaks only of
    // calls made since.
    sink.clear();
    VeltoClientConnection* c = velto_client_connection_new(client);
    ASSERT_NE(c, nullptr);
    connections.push_back(c);
    EXPECT_EQ(velto_client_connection_set_product_id(c, "pr-1"), VELTO_CLIENT_EC_STOPPED);
    VeltoClientFuture* f = velto_client_future_new(client);
    futures.push_back(f);
    velto_client_connection_connect(c, f);
    EXPECT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_STOPPED);
    VeltoClientStream* stream = velto_client_stream_new(c);
    ASSERT_NE(stream, nullptr);
    // The future can be used again because the wait above saw its first operation end.
    velto_client_stream_open(stream, f, 1);
    EXPECT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_STOPPED);
    velto_client_stream_free(stream);
    EXPECT_TRUE(sink.matching("velto_client_connection_new").empty()) << "no call log once stopped";
}

// A stream shares ownership of its connection object: freeing the connection stops the core
// connection, but the object itself goes only with the stream.
TEST_F(ConnectionLifecycleRuntimeTest, FreedConnectionLivesOnForItsStream)
{
    VeltoClientConnection* c = connectedConnection();
    VeltoClientStream* stream = velto_client_stream_new(c);
    // A weak pointer watches the object without adding an owner, so the test itself does not keep
    // it alive.
    std::weak_ptr<api::ApiConnection> weak = api::ApiConnection::fromHandle(c)->shared_from_this();
    velto_client_connection_free(c);
    connections.clear();
    EXPECT_FALSE(weak.expired()) << "the stream keeps the connection object";
    VeltoClientFuture* f = newFuture();
    velto_client_stream_open(stream, f, 1);
    EXPECT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_STOPPED) << "the core connection is stopped";
    velto_client_stream_free(stream);
    // The last owner may let go a little after the free returns, so expiry is polled for up to 100
    // × 5 ms = 500 ms.
    for (int i = 0; i < 100 && !weak.expired(); i++) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(weak.expired());
}

// Call numbers come from one sequence shared by the connections, not one for each, so calls on two
// of them can be put in order from the log.
TEST_F(ConnectionLifecycleTest, CallNumbersRiseAcrossConnections)
{
    velto_client_set_log_level(client, "trace");
    VeltoClientConnection* a = velto_client_connection_new(client);
    VeltoClientConnection* b = velto_client_connection_new(client);
    connections.push_back(a);
    connections.push_back(b);
    // Calls alternate between the two connections; numbering per connection would repeat values
    // and break the order. The null id also provides the failing call checked below.
    velto_client_connection_set_product_id(a, "pr-abcdefgh");
    velto_client_connection_set_product_id(b, nullptr);
    velto_client_connection_set_device_id(a, "de-1");
    // The call records are written on the core thread, so they may land after the calls have
    // returned.
    std::this_thread::sleep_for(100ms);
    auto lines = sink.matching(" called ");
    std::vector<unsigned> numbers;
    for (const auto& r : lines) {
        auto hash = r.message.find('#');
        // stoul stops at the first character that is not a digit, so the text after the number
        // does no harm.
        numbers.push_back(static_cast<unsigned>(std::stoul(r.message.substr(hash + 1))));
    }
    // Two new calls and three setters make five. An empty list counts as sorted, so without this
    // the order check could pass on nothing.
    ASSERT_GE(numbers.size(), 5u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    auto nulls = sink.matching("velto_client_connection_set_product_id");
    bool found = false;
    for (const auto& r : nulls) {
        // Both parts must be in the same record: the end of a call, with the null argument and its
        // error together.
        found = found || (r.message.find("ended  connection: ") != std::string::npos &&
                          r.message.find("productId: NULL, status: VELTO_CLIENT_EC_INVALID_ARGUMENT") !=
                              std::string::npos);
    }
    EXPECT_TRUE(found);
    // The text stops at the duration label, as the time itself differs from run to run.
    EXPECT_FALSE(sink.matching("productId: pr-abcdefgh, status: VELTO_CLIENT_EC_OK, duration: ").empty());
}

} // namespace
} // namespace velto
