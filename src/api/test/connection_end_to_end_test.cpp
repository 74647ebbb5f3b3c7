// A whole connection through the C interface: direct candidate, DTLS,
// events, CoAP, streams, password authentication, close. Against the
// in-process fake where a test needs streams or answers the device runtime
// would never give; against the runtime itself otherwise.

#include "connection_support.hpp"
#include "fake_device.hpp"

#include <cstring>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::DeviceRuntimeFixture;
using testing::FakeDevice;

// Adds a blocking password attempt to whatever fixture it derives from, so the tests against the
// fake and those against the device runtime share one helper.
template <typename Base>
class Authenticating : public Base {
protected:
    // Starts an attempt on a fresh future, registers that future with the fixture's counter and
    // waits up to 5 s for the outcome. Because no future is reused between attempts, the allOnce
    // checks at the end of a test cover each attempt separately.
    VeltoClientError authenticate(VeltoClientConnection* c, const char* user, const char* password)
    {
        // The this-> is required: Base is a template parameter, so an unqualified newFuture()
        // would not be looked up in it.
        VeltoClientFuture* f = this->newFuture();
        velto_client_connection_password_authenticate(c, user, password, f);
        this->counted(f);
        return velto_client_future_timed_wait(f, 5000);
    }
};

// The fake echoes streams and can forge the password authentication answers.
class EndToEndTest : public Authenticating<ConnectionFixture> {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        // Runs after the base has been set up. "admin" is the one account added here; the tests
        // rely on "nobody" being unknown.
        device.configure([](FakeDevice::Settings& s) { s.users["admin"] = "correct horse"; });
    }

    // gtest builds a new fixture object for each test, so settings forged in one test and counters
    // such as pingsReceived do not carry over to the next.
    FakeDevice device;
};

class EndToEndRuntimeTest : public Authenticating<DeviceRuntimeFixture> {
protected:
    // Base classes are constructed first and destroyed last, so the device object outlives the
    // responder registered on it. A constructor cannot return an error, hence the initResult that
    // the test asserts on.
    velto_test::PasswordResponder users{device.device, {{"admin", "correct horse"}}};
};

// Takes one connection through its life in a single test. The order matters: the later steps need
// the link that the connect brings up, and the final checks need it closed.
TEST_F(EndToEndTest, ConnectCoapStreamPasswordAndClose)
{
    VeltoClientConnection* c = newConnection();
    // The listener is attached before the connect, so the CONNECTED event cannot come before
    // anyone is listening.
    VeltoClientListener* events = listen(c);
    addDevice(c, device.port());
    ASSERT_EQ(connect(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    // A lower bound, since a ping may be repeated before its answer is seen.
    EXPECT_GE(device.pingsReceived.load(), 1);

    // Starts as RELAY, the wrong answer, so that DIRECT below proves the getter wrote the value.
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_RELAY;
    EXPECT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(type, VELTO_CLIENT_CONNECTION_TYPE_DIRECT);
    std::string deviceFp = text(&velto_client_connection_get_device_fingerprint, c);
    EXPECT_EQ(deviceFp, device.fingerprintHex());
    EXPECT_EQ(text(&velto_client_connection_get_device_fingerprint_full_hex, c), deviceFp);
    // The short form is the first 32 hex digits of the full one, which is 16 bytes of the
    // fingerprint.
    EXPECT_EQ(text(&velto_client_connection_get_device_fingerprint_hex, c), deviceFp.substr(0, 32));
    // A channel's code tells its own story, apart from the connect's result: OK for the one that
    // reached the device, NONE for one that was not tried.
    EXPECT_EQ(velto_client_connection_get_direct_candidates_channel_error_code(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_connection_get_local_channel_error_code(c), VELTO_CLIENT_EC_NONE) << "Local is off";
    EXPECT_EQ(text(&velto_client_connection_get_info, c), "null");

    // CoAP.
    VeltoClientCoap* get = velto_client_coap_new(c, "GET", "/hello");
    ASSERT_NE(get, nullptr);
    VeltoClientFuture* executed = newFuture();
    velto_client_coap_execute(get, executed);
    counted(executed);
    ASSERT_EQ(velto_client_future_timed_wait(executed, 5000), VELTO_CLIENT_EC_OK);
    uint16_t status = 0;
    // Plain text has content format 0, so a variable starting at 0 would hide a getter that wrote
    // nothing; 99 shows it.
    uint16_t format = 99;
    void* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(velto_client_coap_get_response_status_code(get, &status), VELTO_CLIENT_EC_OK);
    // CoAP's 2.05 Content as a number: class 2 times 100 plus detail 5.
    EXPECT_EQ(status, 205);
    EXPECT_EQ(velto_client_coap_get_response_content_format(get, &format), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(format, 0);
    // An ASSERT, because the next line reads through the pointer and length that this call fills
    // in.
    ASSERT_EQ(velto_client_coap_get_response_payload(get, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "hello");
    velto_client_coap_free(get);

    // A stream that the device echoes.
    VeltoClientStream* stream = velto_client_stream_new(c);
    ASSERT_NE(stream, nullptr);
    VeltoClientFuture* opened = newFuture();
    velto_client_stream_open(stream, opened, 4242);
    counted(opened);
    ASSERT_EQ(velto_client_future_timed_wait(opened, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(device.streamsAccepted.load(), 1);
    const char message[] = "through the stream";
    VeltoClientFuture* written = newFuture();
    // sizeof counts the terminating zero too: 18 characters and the zero make 19 bytes, and the
    // echo must return all 19.
    velto_client_stream_write(stream, written, message, sizeof(message));
    counted(written);
    EXPECT_EQ(velto_client_future_timed_wait(written, 5000), VELTO_CLIENT_EC_OK);
    char echo[sizeof(message)] = {};
    // Starts at a value that neither read can give. It is 19 after the full read, so the 0
    // expected at the end of the stream must have been written by the second read.
    size_t read = 99;
    VeltoClientFuture* readAll = newFuture();
    // The echo may arrive in pieces; this read resolves only once the buffer is full or the stream
    // ends. The buffer and the count belong to the test and must stay in place until then, hence
    // the wait before they are used.
    velto_client_stream_read_all(stream, readAll, echo, sizeof(echo), &read);
    counted(readAll);
    ASSERT_EQ(velto_client_future_timed_wait(readAll, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(read, sizeof(message));
    EXPECT_EQ(std::memcmp(echo, message, sizeof(message)), 0);
    VeltoClientFuture* closedStream = newFuture();
    velto_client_stream_close(stream, closedStream);
    counted(closedStream);
    EXPECT_EQ(velto_client_future_timed_wait(closedStream, 5000), VELTO_CLIENT_EC_OK);
    // The device closes its direction after ours: the next read ends.
    VeltoClientFuture* eof = newFuture();
    velto_client_stream_read_some(stream, eof, echo, sizeof(echo), &read);
    counted(eof);
    EXPECT_EQ(velto_client_future_timed_wait(eof, 5000), VELTO_CLIENT_EC_EOF);
    EXPECT_EQ(read, 0u);
    velto_client_stream_free(stream);

    // Password authentication: the right password, then a wrong one.
    EXPECT_EQ(authenticate(c, "admin", "correct horse"), VELTO_CLIENT_EC_OK);
    // Asked before the failing attempts below, so the name can only come from the successful one.
    EXPECT_EQ(device.authenticatedUser(), "admin");
    EXPECT_EQ(authenticate(c, "admin", "wrong horse"), VELTO_CLIENT_EC_UNAUTHORIZED);
    EXPECT_EQ(authenticate(c, "nobody", "correct horse"), VELTO_CLIENT_EC_UNAUTHORIZED)
        << "an unknown user looks like a wrong password";

    // Close.
    VeltoClientFuture* closed = newFuture();
    velto_client_connection_close(c, closed);
    counted(closed);
    EXPECT_EQ(velto_client_future_timed_wait(closed, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    // The client's future does not tell when the close reaches the fake, so the flag is polled for
    // up to 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && !device.peerClosed; i++) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(device.peerClosed) << "the device got a close notify";
    // Once closed, the connection reports STOPPED and no longer the type it had.
    EXPECT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_STOPPED);
    // -1 means that no event came within the given second.
    EXPECT_EQ(nextEvent(events, 1000), -1) << "CLOSED once, nothing after it";
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

// Checks how the device's answers in the two rounds of the exchange become error codes, one forged
// answer after another on the same connection. A failed attempt must therefore leave the
// connection fit for the next one.
TEST_F(EndToEndTest, PasswordAuthenticationOutcomes)
{
    VeltoClientConnection* idle = newConnection();
    EXPECT_EQ(authenticate(idle, "admin", "correct horse"), VELTO_CLIENT_EC_NOT_CONNECTED);
    // Arguments are checked before the connection's state: the same idle connection gives
    // NOT_CONNECTED for a full set of arguments, but INVALID_ARGUMENT when one is null.
    EXPECT_EQ(authenticate(idle, "admin", nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(authenticate(idle, nullptr, "x"), VELTO_CLIENT_EC_INVALID_ARGUMENT);

    VeltoClientConnection* c = connectedConnection(device);
    // A status of 0 or an absent confirmation leaves the fake's own answer in place, so {0, 0,
    // nullopt} forges nothing.
    struct Case {
        uint16_t round1;
        uint16_t round2;
        std::optional<testing::Bytes> confirmation;
        VeltoClientError expected;
    };
    // The round matters as much as the status: 401 means a wrong password in round 2 but is a
    // BAD_RESPONSE in round 1. The two forged confirmations end as UNAUTHORIZED although no error
    // status was sent. The last row shows that a correct login still works after nine failures.
    const Case cases[] = {
        {400, 0, std::nullopt, VELTO_CLIENT_EC_BAD_REQUEST},
        {404, 0, std::nullopt, VELTO_CLIENT_EC_NOT_FOUND},
        {429, 0, std::nullopt, VELTO_CLIENT_EC_TOO_MANY_REQUESTS},
        {401, 0, std::nullopt, VELTO_CLIENT_EC_BAD_RESPONSE}, // unhandled in the first step
        {0, 401, std::nullopt, VELTO_CLIENT_EC_UNAUTHORIZED},
        {0, 400, std::nullopt, VELTO_CLIENT_EC_BAD_REQUEST},
        {0, 500, std::nullopt, VELTO_CLIENT_EC_BAD_RESPONSE},
        {0, 0, testing::Bytes(31, 0), VELTO_CLIENT_EC_UNAUTHORIZED},
        {0, 0, testing::Bytes(33, 0), VELTO_CLIENT_EC_UNAUTHORIZED},
        {0, 0, std::nullopt, VELTO_CLIENT_EC_OK},
    };
    for (const auto& t : cases) {
        // Sets all three fields for each row, so nothing forged for one row leaks into the next.
        // The last row leaves the fake answering normally, which the concurrent attempts below
        // need.
        device.configure([&t](FakeDevice::Settings& s) {
            s.round1Status = t.round1;
            s.round2Status = t.round2;
            s.round2Payload = t.confirmation;
        });
        EXPECT_EQ(authenticate(c, "admin", "correct horse"), t.expected)
            << "round1 " << t.round1 << " round2 " << t.round2;
    }

    // Two at once: the second is refused, the first goes on.
    VeltoClientFuture* first = newFuture();
    VeltoClientFuture* second = newFuture();
    velto_client_connection_password_authenticate(c, "admin", "correct horse", first);
    velto_client_connection_password_authenticate(c, "admin", "correct horse", second);
    // Read without waiting: the refusal must be in the future by the time the call returns. The
    // first attempt's OK then shows that the refused one did not disturb it.
    EXPECT_EQ(velto_client_future_error_code(second), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS);
    EXPECT_EQ(velto_client_future_timed_wait(first, 5000), VELTO_CLIENT_EC_OK);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

// Makes calls that carry secrets while the log is at its most detailed, then searches the records
// for the secrets and for what stands in their place.
TEST_F(EndToEndRuntimeTest, PasswordAndKeysNeverReachTheLog)
{
    ASSERT_EQ(users.initResult, VELTO_DEVICE_OK);
    // Set before the connection is made, so the calls that configure it are logged as well.
    velto_client_set_log_level(client, "trace");
    VeltoClientConnection* c = connectedConnection();
    // Too late to be accepted, but a refused call is logged with its arguments too, so the key
    // must be redacted here as well.
    EXPECT_EQ(velto_client_connection_set_server_key(c, "sk-secret-1"), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(authenticate(c, "admin", "correct horse"), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* f = newFuture();
    // A null password is logged as NULL and not as redacted, which keeps a missing argument
    // visible in the log.
    velto_client_connection_password_authenticate(c, "admin", nullptr, f);
    velto_client_future_timed_wait(f, 1000);
    // The call-log lines are posted to the core thread; give them time to land.
    std::this_thread::sleep_for(100ms);
    // For the private key, 20 characters from offset 40 are searched for, so a record holding just
    // that part of the key is found too.
    for (const auto& secret : {std::string("correct horse"), std::string("sk-secret-1"), privateKey.substr(40, 20)}) {
        EXPECT_TRUE(sink.matching(secret).empty()) << secret;
    }
    // The searches above would also pass on an empty log. These prove that the records had landed
    // and did mention the arguments.
    EXPECT_FALSE(sink.matching("password: <redacted>").empty());
    EXPECT_FALSE(sink.matching("password: NULL").empty());
    EXPECT_FALSE(sink.matching("serverKey: <redacted>").empty());
}

// The device ends the link while a request is waiting for its answer. The client must report the
// close, stop the request and refuse further use, without having called close itself.
TEST_F(EndToEndRuntimeTest, DeviceClosingTheLinkEndsEverything)
{
    velto_test::CoapSilentResource neverAnswered(device.device, VELTO_DEVICE_COAP_GET, {"silent"});
    ASSERT_EQ(neverAnswered.initResult, VELTO_DEVICE_OK);
    VeltoClientConnection* c = newConnection();
    VeltoClientListener* events = listen(c);
    addDevice(c, device.localPort);
    ASSERT_EQ(connect(c), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    // The method in lower case and the path without a leading slash still reach the device's GET
    // resource, as the held count below confirms.
    VeltoClientCoap* silent = velto_client_coap_new(c, "get", "silent");
    VeltoClientFuture* pending = newFuture();
    velto_client_coap_execute(silent, pending);
    counted(pending);
    // The request is with the device's application when the device closes.
    for (int i = 0; i < 500 && neverAnswered.held() == 0; i++) {
        std::this_thread::sleep_for(5ms);
    }
    // Polled for up to 500 × 5 ms = 2.5 s. Without this the close could overtake the request, and
    // the STOPPED below would not be about one that the device already held.
    ASSERT_EQ(neverAnswered.held(), 1);
    ASSERT_EQ(device.close(), VELTO_DEVICE_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(velto_client_future_timed_wait(pending, 5000), VELTO_CLIENT_EC_STOPPED);
    VeltoClientConnectionType type;
    EXPECT_EQ(velto_client_connection_get_type(c, &type), VELTO_CLIENT_EC_STOPPED);
    VeltoClientFuture* closed = newFuture();
    velto_client_connection_close(c, closed);
    // Resolved before the call returns, and as STOPPED: the link existed and has ended. A
    // connection that was never connected gives NOT_CONNECTED instead.
    EXPECT_EQ(velto_client_future_error_code(closed), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(nextEvent(events, 500), -1);
    velto_client_coap_free(silent);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

} // namespace
} // namespace velto
