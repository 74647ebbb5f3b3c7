// The object layer against the real device runtime on 127.0.0.1, in this
// process: a connection with its events, CoAP requests, a stream echoed by
// the device, tunnels and password authentication.

#include "wrapper_test_support.hpp"

#include <wrapper/connection_events_listener_impl.hpp>
#include <tcp_tunnel_device.hpp>
#include <tcp_tunnel_support.hpp>
#include <udp_tunnel_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::client::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using integration::DeviceTcpService;
using integration::TcpServer;
using velto_test::AuthorizationResponder;
using velto_test::CoapResponder;
using velto_test::LoopbackDevice;
using velto_test::PasswordResponder;

// The text passes through std::string, so a C string given here ends at its first zero byte, and
// that byte is not part of the result.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each test gets its own running device and a client connection to it that is already connected.
// Members are destroyed in reverse order of declaration, so the connection and the context go
// before the responder, and the device after them all.
class DeviceObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
        // Made here rather than as a plain member because it needs the device handle, which the
        // assertions above have just checked. It is in place before the client connects.
        authorization = std::make_unique<AuthorizationResponder>(device.device, AuthorizationResponder::ALLOW);
        connection = directConnection(*context, device.localPort);
        // Throws when the connect fails, so a test body never runs on a connection that is not up.
        connection->connect()->waitForResult();
    }

    // Declared first: the device goes last, after every client object.
    LoopbackDevice device;
    std::unique_ptr<AuthorizationResponder> authorization;
    std::shared_ptr<Context> context = Context::create();
    std::shared_ptr<Connection> connection;
};

TEST_F(DeviceObjectsTest, AConnectedConnectionDescribesItsChannelAndRefusesNewSettings)
{
    EXPECT_EQ(connection->getType(), 1) << "direct";
    EXPECT_EQ(connection->getDeviceFingerprint(), device.ownFingerprint());
    EXPECT_EQ(connection->getClientFingerprint().size(), 64u);
    // A plain text search, so it depends on the options coming back without a space after the
    // colon. The value is the one directConnection set through kDirectOnly.
    EXPECT_NE(connection->getOptions().find("\"Remote\":false"), std::string::npos) << connection->getOptions();
    EXPECT_EQ(connection->getDirectCandidatesChannelErrorCode(), VELTO_CLIENT_EC_OK);

    // errorOf gives nullopt when nothing is thrown, so a setter that accepted the value would fail
    // here just as one with a different error would.
    EXPECT_EQ(errorOf([&] { connection->setDeviceId("de-other"); }), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(errorOf([&] { connection->setOptions("{\"Local\":true}"); }), VELTO_CLIENT_EC_INVALID_STATE);
}

TEST_F(DeviceObjectsTest, EventsReachEachRegisteredCallbackOnceInTheirOrder)
{
    auto twice = std::make_shared<EventRecorder>();
    auto removed = std::make_shared<EventRecorder>();
    auto neverAdded = std::make_shared<EventRecorder>();
    // The fixture's connection is already connected, so its connected event has passed. A second
    // one lets the listeners register before there is anything to report.
    std::shared_ptr<Connection> other = directConnection(*context, device.localPort);
    other->addEventsListener(twice);
    other->addEventsListener(twice);
    other->addEventsListener(removed);
    other->removeEventsListener(removed);
    // Removing a callback that was never registered must be harmless: an exception here would fail
    // the test.
    other->removeEventsListener(neverAdded);

    other->connect()->waitForResult();
    ASSERT_TRUE(twice->waitFor(VELTO_CLIENT_CONNECTION_EVENT_CONNECTED));
    other->close()->waitForResult();
    ASSERT_TRUE(twice->waitFor(VELTO_CLIENT_CONNECTION_EVENT_CLOSED));

    std::vector<int> seen = twice->events();
    // Guards the access to seen[0]. It is a lower bound because other events may come between
    // connected and closed.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    // The recorder was added twice, so a listener list that kept duplicates would give a count of
    // 2 here and for the closed event.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), VELTO_CLIENT_CONNECTION_EVENT_CLOSED), 1);
    // Checked after the closed event has reached the other recorder, so there was a whole
    // connection's worth of events that could have arrived here by mistake.
    EXPECT_TRUE(removed->events().empty());
}

TEST_F(DeviceObjectsTest, AnEventForAConnectionThatIsGoneIsDroppedAndTheListenerLetsGo)
{
    // A library connection whose object is already gone when its event
    // arrives: the listener sees its owner expired.
    VeltoClient* client = velto_client_new();
    // One future serves the connect and later the close, which works because the first operation
    // has ended before the second starts.
    VeltoClientFuture* future = velto_client_future_new(client);
    VeltoClientConnection* raw = nullptr;
    ASSERT_EQ(integration::connectDirect(client, device.localPort, future, &raw), VELTO_CLIENT_EC_OK);
    // A weak pointer, so watching the listener does not itself keep it alive.
    std::weak_ptr<ConnectionEventsListenerImpl> watch;
    {
        // The empty weak pointer stands in for an owner that has been destroyed. When this block
        // ends the local shared pointer goes too, and whatever still holds the listener is the
        // listener itself.
        auto listener = std::make_shared<ConnectionEventsListenerImpl>(client, raw, std::weak_ptr<ConnectionImpl>());
        listener->attach();
        listener->arm();
        watch = listener;
    }
    EXPECT_FALSE(watch.expired()) << "an armed listener holds itself";

    velto_client_connection_close(raw, future);
    EXPECT_EQ(velto_client_future_timed_wait(future, 10000), VELTO_CLIENT_EC_OK);
    // The closed event is the listener's last: it is not armed again.
    for (int i = 0; i < 500 && !watch.expired(); i++) {
        // The closed event may be handled on another thread after the close's future has resolved,
        // so the release is polled for: 500 rounds of 10 ms, about 5 seconds at most.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(watch.expired()) << "the listener keeps itself after its connection went";

    // Freed only after the wait above, because the listener was built on the raw connection and
    // the client. The client goes last, since the future and the connection were made from it.
    velto_client_future_free(future);
    velto_client_connection_free(raw);
    velto_client_stop(client);
    velto_client_free(client);
}

TEST_F(DeviceObjectsTest, CoapResponsesGiveStatusContentFormatAndPayload)
{
    // The last two arguments are the status and the content format. A format of 0 sends none,
    // which is why the client is expected to report -1 for this path, while the 60 below arrives
    // as 60.
    CoapResponder plain(device.device, VELTO_DEVICE_COAP_GET, {"wrapper", "plain"}, "hello", 205, 0);
    CoapResponder cbor(device.device, VELTO_DEVICE_COAP_GET, {"wrapper", "cbor"}, "\xa0", 205, 60);
    CoapResponder empty(device.device, VELTO_DEVICE_COAP_GET, {"wrapper", "empty"}, "", 204, 0);
    // Answers with the request's own payload and format under status 201, so a POST of {"a":1}
    // with format 50 shows that both survive the way there and back.
    CoapResponder echo(device.device, VELTO_DEVICE_COAP_POST, {"wrapper", "echo"}, CoapResponder::Echo{201});

    struct Case {
        const char* method;
        const char* path;
        int requestFormat;  // -1: no request payload
        const char* requestPayload;
        uint16_t status;
        int format;
        const char* payload;
    };
    // The lower-case "get" checks that the method's case does not matter, and the last path has no
    // responder, so the device itself answers 404. That answer is still a response: execute
    // succeeds and the status tells the outcome.
    const Case cases[] = {
        {"GET", "/wrapper/plain", -1, "", 205, -1, "hello"},
        {"get", "/wrapper/cbor", -1, "", 205, 60, "\xa0"},
        {"GET", "/wrapper/empty", -1, "", 204, -1, ""},
        {"POST", "/wrapper/echo", 50, "{\"a\":1}", 201, 50, "{\"a\":1}"},
        {"GET", "/wrapper/nothing-here", -1, "", 404, -2, nullptr},  // -2, nullptr: not checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::shared_ptr<Coap> coap = connection->createCoap(c.method, c.path);
        ASSERT_NE(coap, nullptr);
        if (c.requestFormat >= 0) {
            coap->setRequestPayload(c.requestFormat, bytes(c.requestPayload));
        }
        coap->execute()->waitForResult();
        EXPECT_EQ(coap->getResponseStatusCode(), c.status);
        if (c.format != -2) {
            EXPECT_EQ(coap->getResponseContentFormat(), c.format);
        }
        if (c.payload != nullptr) {
            EXPECT_EQ(coap->getResponsePayload(), bytes(c.payload));
        }
    }
}

TEST_F(DeviceObjectsTest, CoapRequestsOnlyForKnownMethodsAndAFailedOneHasNoResponse)
{
    // Mixed case on purpose: a known method is accepted however it is written. An unknown or empty
    // one gives a null pointer instead of an exception, so callers have to check the result.
    for (const char* method : {"GET", "post", "Put", "DELETE"}) {
        EXPECT_NE(connection->createCoap(method, "/x"), nullptr) << method;
    }
    for (const char* method : {"PATCH", "FETCH", ""}) {
        EXPECT_EQ(connection->createCoap(method, "/x"), nullptr) << method;
    }

    // A request on a connection that never connected fails; what it would
    // have answered is not there.
    std::shared_ptr<Connection> unconnected = directConnection(*context, device.localPort);
    std::shared_ptr<Coap> coap = unconnected->createCoap("GET", "/wrapper/plain");
    ASSERT_NE(coap, nullptr);
    // Only the presence of an error is checked, since which code an unconnected request gives is
    // not what this test is about.
    EXPECT_TRUE(errorOf([&] { coap->execute()->waitForResult(); }).has_value());
    // The getters differ when there is no response: the payload is simply empty, while status and
    // content format throw.
    EXPECT_TRUE(coap->getResponsePayload().empty());
    EXPECT_EQ(errorOf([&] { coap->getResponseStatusCode(); }), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(errorOf([&] { coap->getResponseContentFormat(); }), VELTO_CLIENT_EC_INVALID_STATE)
        << "-1 stands only for a response without a content format";
}

// Adds an open stream whose bytes go from the client through the device's "echo" service to a
// local TCP server and back the same way.
class StreamTest : public DeviceObjectsTest {
protected:
    void SetUp() override
    {
        DeviceObjectsTest::SetUp();
        ASSERT_NE(echoServer.port(), 0);
        // Registered before the stream is opened, because the open needs a service on the device
        // to connect to.
        service = std::make_unique<DeviceTcpService>(device.device, "echo", echoServer.port());
        stream = connection->createStream();
        stream->open(DeviceTcpService::kDefaultStreamPort)->waitForResult();
    }
    void TearDown() override
    {
        // The stream goes first, then the service it runs through, while the echo server and the
        // device both still exist.
        stream.reset();
        service.reset();
    }
    // Reads until the count of bytes came, in whatever pieces the stream gives.
    Bytes readExactly(size_t count)
    {
        Bytes all;
        // Ten bytes may come as 4 and then 6, so pieces are joined until the count is reached. The
        // limit of 100 reads keeps empty pieces from looping forever. A piece may also carry the
        // total past the count, and the caller's comparison then fails.
        for (int i = 0; i < 100 && all.size() < count; i++) {
            Bytes piece = stream->readSome(1024)->waitForResult();
            EXPECT_FALSE(piece.empty());
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

    TcpServer echoServer{&TcpServer::echo};
    std::unique_ptr<DeviceTcpService> service;
    std::shared_ptr<Stream> stream;
};

TEST_F(StreamTest, ReadsGiveWhatCameSizedToItsLength)
{
    Bytes ten = bytes("0123456789");
    stream->write(ten)->waitForResult();
    EXPECT_EQ(readExactly(10), ten) << "not the 1024 bytes asked for";

    Bytes six = bytes("abcdef");
    stream->write(six)->waitForResult();
    // Unlike readSome, readAll waits until all 6 bytes are there. The first ten were consumed
    // above, so these are the next in the stream.
    EXPECT_EQ(stream->readAll(6)->waitForResult(), six);
}

TEST_F(StreamTest, DroppedReadsAndWritesStillHaveTheirBuffersWhileTheLibraryUsesThem)
{
    // Dropped while waiting: the library still fills the read's buffer when
    // the echo comes back, and still sends from the write's copy.
    stream->readSome(1024).reset();
    {
        Bytes data = bytes("late");
        stream->write(data).reset();
    }
    stream->close()->waitForResult();

    // The device ends its side after its echo: a read for more than there is
    // ends with the end of the stream, once the dropped read is done.
    std::optional<int> error = VELTO_CLIENT_EC_OPERATION_IN_PROGRESS;
    // While the dropped read is pending, a new one is refused with OPERATION_IN_PROGRESS, so it is
    // tried again every 10 ms for about 5 seconds. Starting from that same code lets the loop run
    // its first round. A read that succeeded would give nullopt, ending the loop and failing the
    // check below.
    for (int i = 0; i < 500 && error == VELTO_CLIENT_EC_OPERATION_IN_PROGRESS; i++) {
        if (i > 0) {
            std::this_thread::sleep_for(10ms);
        }
        error = errorOf([&] { stream->readAll(100)->waitForResult(); });
    }
    EXPECT_EQ(error, VELTO_CLIENT_EC_EOF);
    EXPECT_EQ(echoServer.accepted(), 1);
}

// TCP and UDP tunnels make the same calls on their own kind of handle.
template <typename Make>
void expectTunnelOpensOnlyForKnownServices(Make make)
{
    // Each call of make gives a new tunnel, so the failing open further down uses its own object
    // and leaves this one open.
    auto tunnel = make();
    EXPECT_EQ(errorOf([&] { tunnel->getLocalPort(); }), VELTO_CLIENT_EC_INVALID_STATE) << "no port before the open";
    // Port 0 lets the system pick a free local port, and getLocalPort then tells which one it was.
    tunnel->open("echo", 0)->waitForResult();
    EXPECT_NE(tunnel->getLocalPort(), 0);
    EXPECT_EQ(errorOf([&] { make()->open("missing", 0)->waitForResult(); }), VELTO_CLIENT_EC_NOT_FOUND);
    tunnel->close()->waitForResult();
}

TEST_F(DeviceObjectsTest, TunnelsOpenOnALocalPortOnlyForServicesTheDeviceHas)
{
    TcpServer tcpEcho{&TcpServer::echo};
    DeviceTcpService tcpService(device.device, "echo", tcpEcho.port());
    integration::UdpEchoServer udpEcho;
    // The same name "echo" as the TCP service above: the device accepts both, and each kind of
    // tunnel opens its own.
    ASSERT_EQ(velto_device_udp_tunnel_add_service(device.device, "echo", "udp-echo", "127.0.0.1", udpEcho.port),
              VELTO_DEVICE_OK);
    {
        SCOPED_TRACE("tcp");
        expectTunnelOpensOnlyForKnownServices([&] { return connection->createTcpTunnel(); });
    }
    {
        SCOPED_TRACE("udp");
        expectTunnelOpensOnlyForKnownServices([&] { return connection->createUdpTunnel(); });
    }
}

TEST_F(DeviceObjectsTest, PasswordAuthenticationSucceedsOnlyWithTheUsersPassword)
{
    PasswordResponder passwords(device.device, {{"admin", "correct horse"}});
    ASSERT_EQ(passwords.initResult, VELTO_DEVICE_OK);
    struct Case {
        const char* user;
        const char* password;
        std::optional<int> error;
    };
    // nullopt means that the call threw nothing, that is, the password was accepted.
    const Case cases[] = {
        {"admin", "wrong", VELTO_CLIENT_EC_UNAUTHORIZED},
        {"admin", "correct horse", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // A new connection for each case, so the refused attempt cannot influence the one with the
        // right password.
        std::shared_ptr<Connection> fresh = directConnection(*context, device.localPort);
        fresh->connect()->waitForResult();
        EXPECT_EQ(errorOf([&] { fresh->passwordAuthenticate(c.user, c.password)->waitForResult(); }), c.error);
    }
}

} // namespace
} // namespace velto::client::test
