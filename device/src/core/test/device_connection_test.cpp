// End-to-end tests of client connections: a real device on loopback, reached
// by a DTLS client that frames its records with the connection header.
#include <algorithm>
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>

#include <core/vc_connection.h>
#include <platform/vp_allocator.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include <cstring>
#include <string>
#include <vector>

namespace {

using velto_test::Bytes;
using velto_test::CoapResponder;
using velto_test::CoapTestClient;
using velto_test::ConnectionEvents;
using velto_test::DeviceLogCapture;
using velto_test::DtlsTestClient;
using velto_test::TestDevice;

const uint8_t GET = 1, POST = 2;

// A CoAP code byte holds the class in its top three bits and the detail in the low five, so
// code(2, 5) is 0x45 and code(4, 4) is 0x84. The detail has to stay below 32 or it would spill
// into the class.
uint8_t code(int cls, int detail)
{
    return (uint8_t)(cls << 5 | detail);
}

// A plain UDP socket on loopback for control packets and raw datagrams.
struct RawSocket {
    int fd;
    uint16_t devicePort;
    explicit RawSocket(uint16_t port) : fd(velto_test::loopbackUdpSocket(port)), devicePort(port) {}
    ~RawSocket() { close(fd); }
    // The leading :: reaches the socket call, which this member's own name would otherwise hide.
    // An empty Bytes goes out as a zero-length datagram, which the "empty" control case depends
    // on.
    void send(const Bytes& d) { ::send(fd, d.data(), d.size(), 0); }
    // False stands for a timeout, a poll error or a receive error alike, and leaves *d as it was.
    // A zero-length datagram counts as received and empties *d. Anything past 2048 bytes is cut
    // off.
    bool receive(Bytes* d, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        uint8_t buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            return false;
        }
        d->assign(buffer, buffer + n);
        return true;
    }
};

// The packet is 17 bytes: 0xF1, the 14-byte connection id in bytes 1 to 14, the channel in byte 15
// and the type in byte 16. The id must point at 14 or more readable bytes.
Bytes control(const uint8_t* id, uint8_t channel, uint8_t type)
{
    Bytes p(17, 0);
    p[0] = 0xF1;
    std::copy(id, id + 14, p.begin() + 1);
    p[15] = channel;
    p[16] = type;
    return p;
}

// Arms a single failure. The exchange in failingCalloc reads and clears the flag in one step, so
// exactly one allocation fails even if several threads allocate at once, and the later ones go
// through to calloc.
std::atomic<bool> failNextCalloc{false};
void* failingCalloc(size_t count, size_t size)
{
    if (failNextCalloc.exchange(false)) {
        return nullptr;
    }
    return calloc(count, size);
}

class DeviceConnection : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests use d.device without
    // checking it again. Each test gets a new fixture object and thus a new device, which is why
    // the tests can expect connection references to start at 1.
    void SetUp() override
    {
        ASSERT_NE(d.device, nullptr);
        ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    }
    TestDevice d;
};

TEST_F(DeviceConnection, CoapGetIncludingABlockwiseResponse)
{
    // The letters repeat every 23 bytes, and 512 is not a multiple of 23, so the six blocks begin
    // at six different letters. A block that was repeated, dropped or put in the wrong place would
    // show up in the final comparison.
    std::string big(3000, 0);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = (char)('A' + i % 23);
    }
    CoapResponder small(d.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    CoapResponder large(d.device, VELTO_DEVICE_COAP_GET, {"big", "{id}"}, big, 205, 60);
    CoapResponder echo(d.device, VELTO_DEVICE_COAP_POST, {"echo"}, "", 201, 0);
    ASSERT_EQ(small.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(large.initResult, VELTO_DEVICE_OK);

    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    char* deviceFp = nullptr;
    velto_device_get_device_fingerprint(d.device, &deviceFp);
    EXPECT_EQ(client.deviceFingerprintHex(), deviceFp);
    // The string was allocated by the device library and goes back through the library's own free
    // function.
    velto_device_string_free(deviceFp);

    CoapTestClient coap(client);
    CoapTestClient::Response r;
    ASSERT_TRUE(coap.request(GET, {"hello"}, {}, &r));
    EXPECT_EQ(r.code, code(2, 5));
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "world");

    // The "7" fills the {id} segment of the registered path.
    ASSERT_TRUE(coap.request(GET, {"big", "7"}, {}, &r));
    EXPECT_EQ(r.code, code(2, 5));
    // 3000 bytes make five full blocks (2560 bytes) and a last one of 440.
    EXPECT_EQ(r.blocks, 6);  // 512-byte blocks
    EXPECT_TRUE(r.hasContentFormat);
    EXPECT_EQ(r.contentFormat, 60);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), big);

    ASSERT_TRUE(coap.request(POST, {"echo"}, Bytes{'p', 'i', 'n', 'g'}, &r));
    // The responder was given 201 as a decimal number, while the wire carries class 2, detail 1,
    // which is 0x41.
    EXPECT_EQ(r.code, code(2, 1));
    EXPECT_EQ(echo.lastPayload(), "ping");
    EXPECT_EQ(echo.lastConnectionRef(), 1u) << "the request names the connection it came on";

    ASSERT_TRUE(coap.request(GET, {"nothing", "here"}, {}, &r));
    EXPECT_EQ(r.code, code(4, 4));
    EXPECT_EQ(small.served(), 1);
    // Six blocks were fetched, yet the responder counted one request: the follow-up block requests
    // must not reach it again.
    EXPECT_EQ(large.served(), 1);
}

TEST_F(DeviceConnection, ConnectionEventsAndTheClientFingerprint)
{
    // Listening starts before the handshake, so that the OPENED event has somewhere to go.
    ConnectionEvents events(d.device);
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);
    EXPECT_EQ(ref, 1u);

    char* fingerprint = nullptr;
    ASSERT_EQ(velto_device_connection_get_client_fingerprint(d.device, ref, &fingerprint), VELTO_DEVICE_OK);
    EXPECT_EQ(std::string(fingerprint), client.clientFingerprintHex());
    velto_device_string_free(fingerprint);
    EXPECT_EQ(velto_device_connection_get_client_fingerprint(d.device, 99, &fingerprint),
              VELTO_DEVICE_INVALID_CONNECTION);
    // A string that cannot be allocated is reported, not handed out as NULL with OK.
    auto previous = vp_allocator_swap_calloc(&failingCalloc);
    // Set after the swap and right before the call under test, so that the failure hits the
    // fingerprint string and not an earlier allocation.
    failNextCalloc = true;
    // A non-null marker: the null check below passes only if the failing call itself overwrites
    // the pointer. It must never be dereferenced or freed.
    fingerprint = reinterpret_cast<char*>(1);
    EXPECT_EQ(velto_device_connection_get_client_fingerprint(d.device, ref, &fingerprint),
              VELTO_DEVICE_OUT_OF_MEMORY);
    EXPECT_EQ(fingerprint, nullptr);
    // The previous allocator goes back before the remaining calls, so the rest of the test runs on
    // the allocator it began with.
    vp_allocator_swap_calloc(previous);
    EXPECT_TRUE(velto_device_connection_is_local(d.device, ref));
    EXPECT_FALSE(velto_device_connection_is_password_authenticated(d.device, ref));
    EXPECT_FALSE(velto_device_connection_is_virtual(d.device, ref));
    char* username = nullptr;
    // The client did not authenticate with a password, so asking for a username is a state error
    // and not an empty name.
    EXPECT_EQ(velto_device_connection_get_password_authentication_username(d.device, ref, &username),
              VELTO_DEVICE_INVALID_STATE);

    client.closeNotify();
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);

    // The next connection takes the next reference.
    DtlsTestClient second(d.localPort);
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(ref, 2u);

    // Closing the device closes its connections first.
    velto_device_close(d.device, d.future);
    // The close is asynchronous and reports through the future. The second client is still
    // connected here and has sent no close_notify, so the CLOSED event read next comes from the
    // device's side.
    EXPECT_EQ(velto_test::FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);
}

TEST_F(DeviceConnection, ControlPacketsAreAnsweredOrDropped)
{
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    const uint8_t* known = client.connectionId();
    uint8_t unknown[14];
    // An id of fourteen 0x5A bytes, which no client in this test uses.
    memset(unknown, 0x5A, sizeof(unknown));

    RawSocket raw(d.localPort);
    struct Case {
        const char* name;
        Bytes packet;
        int answerType;  // -1 for no answer
    };
    // Cut to 16 bytes, the packet ends just before its type byte.
    Bytes shortPing = control(unknown, 3, 4);
    shortPing.pop_back();
    // A ping (4) is answered with 5 whether or not the id is known, while a probe (1) is answered
    // with 2 just for a known id. The remaining entries must draw no reply: other types, truncated
    // packets, and datagrams whose first byte is not 0xF1.
    const Case cases[] = {
        {"ping, unknown id", control(unknown, 3, 4), 5},
        {"ping, known id", control(known, 2, 4), 5},
        {"probe, known id", control(known, 7, 1), 2},
        {"probe, unknown id", control(unknown, 7, 1), -1},
        {"completion", control(known, 7, 3), -1},
        {"answer type", control(known, 7, 5), -1},
        {"unknown type", control(known, 7, 99), -1},
        {"16 bytes", shortPing, -1},
        {"1 byte", Bytes{0xF1}, -1},
        {"empty", Bytes{}, -1},
        {"connection header only", Bytes(16, 0xF0), -1},
        {"unknown id, application data", [&] {
             // Byte 16 is the first one after the connection header, where a DTLS record keeps its
             // content type; 23 is application data. Such a record cannot open a connection, so
             // with an unknown id it has to be dropped.
             Bytes p(40, 0);
             p[0] = 0xF0;
             memcpy(p.data() + 1, unknown, 14);
             p[16] = 23;
             return p;
         }(),
         -1},
        {"stun range", Bytes(20, 0x00), -1},
        {"attach range", Bytes(20, 22), -1},
    };
    for (const auto& c : cases) {
        raw.send(c.packet);
        Bytes answer;
        // Silence can only be shown by waiting, so those cases wait 200 ms each, while an expected
        // answer gets up to 2 seconds. The cases share one socket, so a late answer would be read
        // by a later case.
        bool got = raw.receive(&answer, c.answerType < 0 ? 200 : 2000);
        if (c.answerType < 0) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        ASSERT_EQ(answer.size(), 17u) << c.name;
        // The answer repeats the first 16 bytes (marker, id and channel) and differs in the type
        // alone. The ping on channel 3 comes back with channel 3 and type 5.
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16), Bytes(c.packet.begin(), c.packet.begin() + 16))
            << c.name;
        EXPECT_EQ(answer[16], c.answerType) << c.name;
    }
    // The connection is still served.
    CoapTestClient coap(client);
    CoapTestClient::Response r;
    // No resource is registered, so a 4.04 is enough to show that the DTLS session and the CoAP
    // server both still work.
    ASSERT_TRUE(coap.request(GET, {"x"}, {}, &r));
    EXPECT_EQ(r.code, code(4, 4));
}

TEST_F(DeviceConnection, AFullTableRefusesWithAPlaintextAlert)
{
    // With a limit of zero the very first client is refused, so no table has to be filled first.
    ASSERT_EQ(velto_device_limit_connections(d.device, 0), VELTO_DEVICE_OK);
    DeviceLogCapture log(d.device, "info");
    RawSocket raw(d.localPort);
    // A 16-byte connection header and 44 bytes of record, of which just the content type is set.
    // The refusal must therefore not depend on a well-formed ClientHello.
    Bytes hello(60, 0);
    hello[0] = 0xF0;
    for (int i = 1; i < 15; i++) {
        hello[i] = (uint8_t)i;
    }
    hello[15] = 1;
    hello[16] = 22;  // a handshake record
    raw.send(hello);
    Bytes answer;
    ASSERT_TRUE(raw.receive(&answer, 2000));
    // 16 bytes of connection header, 13 of DTLS record header and 2 of alert.
    ASSERT_EQ(answer.size(), 31u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16), Bytes(hello.begin(), hello.begin() + 16));
    // Content type 21 (alert), version bytes FE FD for DTLS 1.2, eight zero bytes of epoch and
    // sequence number, length 2, then level 2 (fatal) and description 80 (internal_error).
    const Bytes alert{0x15, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0x50};
    EXPECT_EQ(Bytes(answer.begin() + 16, answer.end()), alert);
    EXPECT_EQ(log.count("Cannot allocate more client connections, the limit has been reached"), 1u);
}

// More connections than may be in their handshake at once: one whose
// handshake has completed no longer counts, so none is pushed out by the
// next, and each is answered on its own id and named by its own reference,
// also after every other one has closed.
TEST_F(DeviceConnection, ConnectionsBeyondTheHandshakeLimitAreKeptAndEachFoundByItsId)
{
    CoapResponder hello(d.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    ConnectionEvents events(d.device);
    // Must be even, since half of the clients close later and count / 2 stands for both halves.
    // With 16, indexes 0, 2 to 14 close and the eight odd ones stay.
    const size_t count = VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES + 6;
    // Held by pointer so that a client keeps its address when the vector grows, as the CoAP client
    // is built on a reference to it. The CoAP clients are declared second and so are destroyed
    // first.
    std::vector<std::unique_ptr<DtlsTestClient>> clients;
    std::vector<std::unique_ptr<CoapTestClient>> coap;
    for (size_t i = 0; i < count; i++) {
        clients.push_back(std::make_unique<DtlsTestClient>(d.localPort));
        ASSERT_TRUE(clients.back()->handshake()) << "connection " << i;
        coap.push_back(std::make_unique<CoapTestClient>(*clients.back()));
    }
    // The handshakes ran one after another, so client i has reference i + 1. The ASSERT inside
    // returns from the lambda and not from the test.
    auto check = [&](size_t i) {
        CoapTestClient::Response r;
        EXPECT_TRUE(coap[i]->request(GET, {"hello"}, {}, &r)) << "connection " << i;
        EXPECT_EQ(r.code, code(2, 5)) << "connection " << i;
        char* fingerprint = nullptr;
        ASSERT_EQ(velto_device_connection_get_client_fingerprint(d.device, i + 1, &fingerprint), VELTO_DEVICE_OK)
            << "connection " << i;
        EXPECT_EQ(std::string(fingerprint), clients[i]->clientFingerprintHex()) << "connection " << i;
        velto_device_string_free(fingerprint);
    };
    for (size_t i = 0; i < count; i++) {
        check(i);
    }
    for (size_t i = 0; i < count; i += 2) {
        clients[i]->closeNotify();
    }
    size_t closed = 0;
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    // The OPENED events of the handshakes are still queued ahead, so they are read and not
    // counted. Testing the count first avoids waiting for an event that will not come; a timeout
    // ends the loop and fails the assertion below.
    while (closed < count / 2 && events.next(&ref, &event)) {
        closed += event == VELTO_DEVICE_CONNECTION_EVENT_CLOSED ? 1 : 0;
    }
    ASSERT_EQ(closed, count / 2);
    for (size_t i = 0; i < count; i++) {
        if (i % 2 == 1) {
            check(i);
        } else {
            char* fingerprint = nullptr;
            EXPECT_EQ(velto_device_connection_get_client_fingerprint(d.device, i + 1, &fingerprint),
                      VELTO_DEVICE_INVALID_CONNECTION);
        }
    }
    // One request per client in the first round and one per surviving client in the second: with
    // 16 clients, 16 + 8 = 24.
    EXPECT_EQ(hello.served(), (int)(count + count / 2));
}

TEST_F(DeviceConnection, ClientMovingToASecondChannelSwitchesTheActiveChannelOnce)
{
    ConnectionEvents events(d.device);
    CoapResponder hello(d.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world");
    DtlsTestClient client(d.localPort, 1);
    ASSERT_TRUE(client.handshake());
    VeltoDeviceConnectionRef ref;
    VeltoDeviceConnectionEvent event;
    ASSERT_TRUE(events.next(&ref, &event));
    ASSERT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);

    // Keep-alive records alone never switch.
    client.setChannel(2);
    // The new channel also comes from a new port, so the device sees a different path for the same
    // connection id.
    client.newSourcePort();
    // A keep-alive record is type 4, then 3 for a request, then 16 payload bytes; 0x77 is just a
    // recognisable payload byte.
    Bytes keepAlive(18, 0);
    keepAlive[0] = 4;
    keepAlive[1] = 3;
    keepAlive[5] = 0x77;
    ASSERT_TRUE(client.send(keepAlive));
    Bytes answer;
    ASSERT_TRUE(client.receive(&answer));  // the candidate channel is answered on the path it came from
    EXPECT_EQ(answer[1], 4);
    EXPECT_FALSE(events.next(&ref, &event, 200));

    CoapTestClient coap(client);
    CoapTestClient::Response r;
    // The first application record on channel 2 is what makes the device switch.
    ASSERT_TRUE(coap.request(GET, {"hello"}, {}, &r));
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "world");
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CHANNEL_CHANGED);
    // A second request on the same channel must not raise the event again.
    ASSERT_TRUE(coap.request(GET, {"hello"}, {}, &r));
    EXPECT_FALSE(events.next(&ref, &event, 200));
}

TEST_F(DeviceConnection, KeepAliveRequestsAndUnknownRecords)
{
    DeviceLogCapture log(d.device, "trace");
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());

    Bytes request(18, 0);
    request[0] = 4;
    request[1] = 3;
    // The payload bytes run from 14 to 119 and all differ, so a shifted or cleared echo would not
    // compare equal.
    for (int i = 2; i < 18; i++) {
        request[i] = (uint8_t)(i * 7);
    }
    ASSERT_TRUE(client.send(request));
    Bytes answer;
    ASSERT_TRUE(client.receive(&answer));
    Bytes expected = request;
    // The answer is the request with its second byte changed from 3 to 4.
    expected[1] = 4;
    EXPECT_EQ(answer, expected);

    // One byte short of a full keep-alive, which must go unanswered.
    Bytes shortRequest(request.begin(), request.begin() + 17);
    ASSERT_TRUE(client.send(shortRequest));
    EXPECT_FALSE(client.receive(&answer, 300));

    struct Case {
        Bytes record;
        const char* log;
    };
    // After 0x06 the next two bytes form the type, high byte first: 00 02 is the unknown type 2,
    // and 00 01 is a datagram whose next byte, 9, is the port. With two bytes in total the type is
    // incomplete. These records are checked by their log lines, not by an answer.
    const Case cases[] = {
        {Bytes{0x80, 1}, "unknown application data type: 128"},
        {Bytes{0x06, 0x00, 0x02, 9}, "Dropped an experimental record of unknown type 2"},
        {Bytes{0x06, 0x00}, "Dropped an experimental record without an experimental type"},
        {Bytes{0x06, 0x00, 0x01, 9}, "Dropped a datagram for port 9 which has no listener"},
        {Bytes{0x05, 0x00, 0x00}, "stream manager handling packet. AT: 5"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.record));
        EXPECT_TRUE(log.waitFor(c.log, 2000)) << c.log;
    }
    // A CoAP record still reaches the CoAP server (127 is a CoAP header byte).
    CoapTestClient coap(client);
    CoapTestClient::Response r;
    ASSERT_TRUE(coap.request(GET, {"none"}, {}, &r));
    EXPECT_EQ(r.code, code(4, 4));
    EXPECT_TRUE(log.waitFor("coap server handle packetType: CON, Code: GET", 2000));
}

}  // namespace

namespace {

TEST_F(DeviceConnection, RequestsQueuedAtAStoppedCoapListenerAreAnsweredUnavailable)
{
    // Nothing ever asks this listener for a request, so whatever arrives for its path stays queued
    // until the listener is stopped.
    VeltoDeviceListener* listener = velto_device_listener_new(d.device);
    const char* path[] = {"later", nullptr};
    ASSERT_EQ(velto_device_coap_init_listener(d.device, listener, VELTO_DEVICE_COAP_GET, path), VELTO_DEVICE_OK);
    const char* conflicting[] = {"later", "{a}", nullptr};
    const char* other[] = {"later", "{b}", "x", nullptr};
    VeltoDeviceListener* l2 = velto_device_listener_new(d.device);
    VeltoDeviceListener* l3 = velto_device_listener_new(d.device);
    ASSERT_EQ(velto_device_coap_init_listener(d.device, l2, VELTO_DEVICE_COAP_GET, conflicting), VELTO_DEVICE_OK);
    // "later/{a}" was accepted beside "later", but this path puts {b} where {a} is already
    // registered, and that is refused.
    EXPECT_EQ(velto_device_coap_init_listener(d.device, l3, VELTO_DEVICE_COAP_GET, other),
              VELTO_DEVICE_INVALID_ARGUMENT);

    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    // The request below blocks this thread until an answer comes, so the stop has to come from
    // another one. The 300 ms give the request time to reach the queue first.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        velto_device_listener_stop(listener);
    });
    CoapTestClient coap(client);
    CoapTestClient::Response r;
    ASSERT_TRUE(coap.request(GET, {"later"}, {}, &r));
    stopper.join();
    EXPECT_EQ(r.code, code(5, 3));
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "Handler unavailable");
    // The resource went with the listener.
    ASSERT_TRUE(coap.request(GET, {"later"}, {}, &r));
    EXPECT_EQ(r.code, code(4, 4));
    velto_device_listener_free(listener);
    velto_device_listener_free(l2);
    // Freed as well although its init was refused, because the object itself was created by
    // velto_device_listener_new.
    velto_device_listener_free(l3);
}

}  // namespace
