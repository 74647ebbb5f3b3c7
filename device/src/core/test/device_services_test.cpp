// Password authentication, streams and datagrams of a real device on
// loopback, reached by a test DTLS client with its own SPAKE2 and stream code.
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>
#include <test_support/spake2_test_client.h>
#include <test_support/stream_records.h>

#include <api/velto_device_internal.h>
#include <core/vc_client_connection.h>
#include <core/vc_datagram.h>
#include <core/vc_stream_manager.h>
#include <core/vc_varint.h>

#include <streaming/velto_stream.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// Declared by hand for liveHeapBytes, which calls it only in builds with the address sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using velto_test::Bytes;
using velto_test::CoapResponder;
using velto_test::CoapTestClient;
using velto_test::ConnectionEvents;
using velto_test::DeviceLogCapture;
using velto_test::DtlsTestClient;
using velto_test::fromHex;
using velto_test::PasswordResponder;
using velto_test::Spake2TestClient;
using velto_test::step1Body;
using velto_test::TestDevice;

const uint8_t POST = 2;
const int CBOR = 60;
const int OCTET_STREAM = 42;

// The same packing as on the wire, class above detail: 4.29 is 4 << 5 | 29 = 157.
uint8_t code(int cls, int detail)
{
    return (uint8_t)(cls << 5 | detail);
}

// One client connection that speaks the two steps.
struct Authenticator {
    // Must stay ahead of coap, which is constructed on top of this connection.
    DtlsTestClient dtls;
    CoapTestClient coap{dtls};

    explicit Authenticator(uint16_t port, bool withCertificate = true) : dtls(port, 1, withCertificate) {}

    // Returns the answer whatever its code, since many tests expect a refusal. The test of refused
    // requests passes -1 as contentFormat to leave the option out.
    CoapTestClient::Response step1(const Bytes& payload, int contentFormat = CBOR)
    {
        CoapTestClient::Response r;
        EXPECT_TRUE(coap.request(POST, {"p2p", "pwd-auth", "1"}, payload, &r, 5000, contentFormat));
        return r;
    }
    CoapTestClient::Response step2(const Bytes& confirmation)
    {
        CoapTestClient::Response r;
        EXPECT_TRUE(coap.request(POST, {"p2p", "pwd-auth", "2"}, confirmation, &r, 5000, OCTET_STREAM));
        return r;
    }
    // Both steps with the client's password; the step-2 code, or 0 when step 1 failed.
    uint8_t exchange(const std::string& username, const std::string& password, bool* confirmed = nullptr)
    {
        // Every exchange makes a new SPAKE2 client, so a retry sends its own T and shares nothing
        // with an earlier attempt.
        Spake2TestClient spake(password);
        CoapTestClient::Response r1 = step1(step1Body(username, spake.T()));
        if (r1.code != code(2, 1)) {
            return 0;
        }
        // The fingerprints of both ends go into the key, the client's first. The device must mix
        // in the same two values for the confirmations to match, which ties the result to this
        // connection.
        EXPECT_TRUE(spake.finish(r1.payload, fromHex(dtls.clientFingerprintHex()), fromHex(dtls.deviceFingerprintHex())));
        CoapTestClient::Response r2 = step2(spake.clientConfirmation());
        // Left untouched when step 1 failed, so callers initialise their flag to false.
        if (confirmed != nullptr) {
            *confirmed = r2.code == code(2, 1) && r2.payload == spake.deviceConfirmation() && r2.hasContentFormat &&
                         r2.contentFormat == OCTET_STREAM;
        }
        return r2.code;
    }
};

// Starts a device without a password listener; each test adds the responder or listener it needs,
// so the lack of one can be tested as well.
class DevicePasswordAuthentication : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(d.device, nullptr);
        ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    }
    // Asks the device about one connection. The username is written only if the device has one,
    // otherwise the caller's string stays as it was.
    bool authenticated(VeltoDeviceConnectionRef ref, std::string* username = nullptr)
    {
        if (username != nullptr) {
            char* name = nullptr;
            if (velto_device_connection_get_password_authentication_username(d.device, ref, &name) ==
                VELTO_DEVICE_OK) {
                *username = name;
                // The string is freed here because the caller already has its own copy in the
                // std::string.
                velto_device_string_free(name);
            }
        }
        return velto_device_connection_is_password_authenticated(d.device, ref);
    }
    TestDevice d;
};

// Walks through the two steps by hand instead of using exchange, so that the connection's state
// can be checked between them.
TEST_F(DevicePasswordAuthentication, TheRightPasswordAuthenticatesTheConnection)
{
    PasswordResponder users(d.device, {{"admin", "correct horse"}});
    ASSERT_EQ(users.initResult, VELTO_DEVICE_OK);
    ConnectionEvents events(d.device);
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    // The handshake produces a connection event, and that event is where the test gets the
    // reference for its later questions about this client.
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_FALSE(authenticated(ref));

    Spake2TestClient spake("correct horse");
    CoapTestClient::Response r1 = client.step1(step1Body("admin", spake.T()));
    ASSERT_EQ(r1.code, code(2, 1));
    EXPECT_TRUE(r1.hasContentFormat);
    EXPECT_EQ(r1.contentFormat, OCTET_STREAM);
    // An uncompressed point: the 0x04 mark followed by two coordinates of 32 bytes each.
    ASSERT_EQ(r1.payload.size(), 65u);
    EXPECT_EQ(r1.payload[0], 0x04) << "S is written uncompressed";
    EXPECT_FALSE(authenticated(ref)) << "step 1 alone proves nothing";

    // Derives the shared key from the device's S. Both confirmations used below come from it, so
    // this has to precede step 2.
    ASSERT_TRUE(spake.finish(r1.payload, fromHex(client.dtls.clientFingerprintHex()),
                             fromHex(client.dtls.deviceFingerprintHex())));
    CoapTestClient::Response r2 = client.step2(spake.clientConfirmation());
    ASSERT_EQ(r2.code, code(2, 1));
    EXPECT_EQ(r2.contentFormat, OCTET_STREAM);
    // The device proves itself as well: its answer must equal the confirmation that the client
    // computed on its own.
    EXPECT_EQ(r2.payload, spake.deviceConfirmation());
    std::string username;
    EXPECT_TRUE(authenticated(ref, &username));
    EXPECT_EQ(username, "admin");
    // One entry for the whole exchange, so step 2 works from the password fetched in step 1 and
    // does not ask again.
    EXPECT_EQ(users.asked(), std::vector<std::string>{"admin"});
    EXPECT_EQ(users.secondAnswerRefused.load(), 1) << "a request is answered once";
    EXPECT_EQ(users.usernameGoneAfterAnswer.load(), 1);
}

// A client must not learn from step 1 whether a user exists. exchange returns 0 if step 1 fails,
// so the expected 4.01 also shows that step 1 succeeded for the unknown and the empty username.
TEST_F(DevicePasswordAuthentication, WrongPasswordsAndUnknownUsersFailOnlyAtTheConfirmation)
{
    PasswordResponder users(d.device, {{"admin", "correct horse"}});
    ConnectionEvents events(d.device);
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(events.next(&ref, &event));
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"admin", "wrong horse"}, {"nobody", "correct horse"}, {"", "correct horse"}};
    for (const auto& c : cases) {
        EXPECT_EQ(client.exchange(c.user, c.password), code(4, 1)) << c.user << "/" << c.password;
        EXPECT_FALSE(authenticated(ref));
    }
    // Earlier failures do not spoil the connection. The three failed exchanges took six attempts,
    // which still leaves room under the limit of ten for this one.
    bool confirmed = false;
    EXPECT_EQ(client.exchange("admin", "correct horse", &confirmed), code(2, 1));
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(authenticated(ref));
}

TEST_F(DevicePasswordAuthentication, RequestsThatCannotBeServedAreRefused)
{
    PasswordResponder users(d.device, {{"a", "pw"}});
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    // Step 2 before any step 1.
    EXPECT_EQ(client.step2(Bytes(32, 1)).code, code(4, 0));

    Spake2TestClient spake("pw");
    const Bytes good = step1Body("a", spake.T());
    // Valid CBOR, an array of the numbers 1 and 2, but not the map that step 1 expects.
    Bytes array = {0x82, 0x01, 0x02};
    // A map with one pair, Username and "a". It parses, so the refusal must come from the absent
    // T.
    Bytes noT = {0xA1, 0x68, 'U', 's', 'e', 'r', 'n', 'a', 'm', 'e', 0x61, 'a'};
    Bytes offCurve = spake.T();
    // Flips the lowest bit of the last coordinate byte. Length and 0x04 mark stay right, so only a
    // check of the curve equation can reject the point.
    offCurve[64] ^= 1;
    struct Case {
        const char* name;
        Bytes payload;
        int contentFormat;
        uint8_t expected;
    };
    const Case cases[] = {
        {"no content format", good, -1, code(4, 15)},
        {"octet stream", good, OCTET_STREAM, code(4, 15)},
        {"no payload", Bytes{}, CBOR, code(4, 0)},
        {"an array", array, CBOR, code(4, 0)},
        {"no T", noT, CBOR, code(4, 0)},
        {"T off the curve", step1Body("a", offCurve), CBOR, code(5, 0)},
    };
    // All cases share one connection, and each refusal has to leave it usable for the next
    // request.
    for (const auto& c : cases) {
        CoapTestClient::Response r = client.step1(c.payload, c.contentFormat);
        EXPECT_EQ(r.code, c.expected) << c.name;
        EXPECT_TRUE(r.payload.empty()) << c.name << ": error answers carry no payload";
    }
    // The one lookup belongs to the case with T off the curve: its map is complete, so the
    // username is looked up before the point is found to be unusable, and the answer is 5.00
    // instead of 4.00.
    EXPECT_EQ(users.asked(), std::vector<std::string>{"a"}) << "only the well-formed body reached the lookup";
    // Step 2 must carry exactly 32 bytes.
    EXPECT_EQ(client.step2(Bytes(31, 1)).code, code(4, 0));
    EXPECT_EQ(client.step2(Bytes(33, 1)).code, code(4, 0));
}

// The 4.04 for step 2 also tells this state apart from a missing step 1, which gives 4.00 when a
// listener exists.
TEST_F(DevicePasswordAuthentication, WithoutAListenerBothStepsAreNotFound)
{
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    Spake2TestClient spake("pw");
    EXPECT_EQ(client.step1(step1Body("a", spake.T())).code, code(4, 4));
    EXPECT_EQ(client.step2(Bytes(32, 1)).code, code(4, 4));
}

TEST_F(DevicePasswordAuthentication, AClientWithoutACertificateIsNeverAuthenticated)
{
    PasswordResponder users(d.device, {{"admin", "correct horse"}});
    ConnectionEvents events(d.device);
    // The second argument makes the client connect without a certificate. The handshake still
    // succeeds, so the refusal has to happen in the authentication itself.
    Authenticator anonymous(d.localPort, false);
    ASSERT_TRUE(anonymous.dtls.handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(events.next(&ref, &event));
    char* fingerprint = nullptr;
    // The device has no fingerprint to hand out for this client and reports that as an error, not
    // as an empty string.
    EXPECT_EQ(velto_device_connection_get_client_fingerprint(d.device, ref, &fingerprint),
              VELTO_DEVICE_INVALID_CONNECTION);
    // Without a fingerprint of its own the client's key would be bound to an
    // all-zero value that anyone can present.
    Spake2TestClient spake("correct horse");
    CoapTestClient::Response r1 = anonymous.step1(step1Body("admin", spake.T()));
    EXPECT_EQ(r1.code, code(4, 3));
    EXPECT_TRUE(r1.payload.empty());
    EXPECT_TRUE(users.asked().empty()) << "the password is not even looked up";
    // The refused step 1 left nothing to confirm, so step 2 gets the same answer as one sent with
    // no step 1 before it.
    EXPECT_EQ(anonymous.step2(Bytes(32, 0)).code, code(4, 0));
    EXPECT_FALSE(authenticated(ref));
}

TEST_F(DevicePasswordAuthentication, TheEleventhImmediateAttemptIsRefusedAndOneMoreIsAllowedASecondLater)
{
    PasswordResponder users(d.device, {{"admin", "correct horse"}});
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    // Taken before the first attempt, because the sleeps below are deadlines counted from here.
    // Time spent in the requests then does not shift them.
    auto start = std::chrono::steady_clock::now();
    // Five failed exchanges: each step 1 and each failed step 2 takes a token.
    for (int i = 0; i < 5; i++) {
        // Both steps count when the confirmation is wrong, so five exchanges use up ten attempts.
        ASSERT_EQ(client.exchange("admin", "guess " + std::to_string(i)), code(4, 1)) << i;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    // On a slow machine a token could be back before the 11th attempt, which would then be let
    // through. The test is skipped in that case, as its expectation no longer holds.
    if (spent > std::chrono::milliseconds(900)) {
        GTEST_SKIP() << "the ten attempts took longer than the refill period";
    }
    Spake2TestClient spake("correct horse");
    EXPECT_EQ(client.step1(step1Body("admin", spake.T())).code, code(4, 29)) << "the 11th attempt";
    EXPECT_EQ(client.step2(Bytes(32, 7)).code, code(4, 29));

    // Just past one second, enough for one token to return but not a second one.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1150));
    // One token is back: step 1 needs two, a (failing) step 2 one.
    EXPECT_EQ(client.step1(step1Body("admin", spake.T())).code, code(4, 29));
    // This reaches the check and fails with 4.01, which shows that the step 1 refused just before
    // did not use up the token. The next try finds none left.
    EXPECT_EQ(client.step2(Bytes(32, 7)).code, code(4, 1));
    EXPECT_EQ(client.step2(Bytes(32, 7)).code, code(4, 29));

    // Two more refill periods have passed, at about two and three seconds. Step 1 needs both
    // tokens to be there but takes one, and a correct step 2 then passes.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3200));
    bool confirmed = false;
    EXPECT_EQ(client.exchange("admin", "correct horse", &confirmed), code(2, 1)) << "two tokens let step 1 through";
    EXPECT_TRUE(confirmed);
}

// Follows the password lookup through a change of listeners: one holds the place, stops while a
// request is waiting, and a second one takes over with the client's exchange still open.
TEST_F(DevicePasswordAuthentication, OneListenerPerDeviceAndQueuedLookupsAnsweredWhenItStops)
{
    VeltoDeviceListener* first = velto_device_listener_new(d.device);
    VeltoDeviceListener* second = velto_device_listener_new(d.device);
    VeltoDeviceFuture* future = velto_device_future_new(d.device);
    ASSERT_EQ(velto_device_password_authentication_request_init_listener(d.device, first), VELTO_DEVICE_OK);
    // A repeated initialisation of the same listener is told apart from a second listener that
    // competes for the place.
    EXPECT_EQ(velto_device_password_authentication_request_init_listener(d.device, first), VELTO_DEVICE_INVALID_STATE);
    EXPECT_EQ(velto_device_password_authentication_request_init_listener(d.device, second), VELTO_DEVICE_IN_USE);
    VeltoDevicePasswordAuthenticationRequest* request = nullptr;
    // Initialising second was refused above, so it has no kind yet and the future must end with an
    // error instead of waiting for a request.
    velto_device_listener_new_password_authentication_request(second, future, &request);
    EXPECT_EQ(velto_test::FutureWaiter(future).wait(), VELTO_DEVICE_INVALID_ARGUMENT) << "not a password listener";

    // A lookup that nobody takes is answered with no password once the
    // listener stops: step 1 still succeeds, the confirmation fails.
    Authenticator client(d.localPort);
    ASSERT_TRUE(client.dtls.handshake());
    Spake2TestClient spake("correct horse");
    // Step 1 blocks the test's thread until the lookup is answered, so another thread stops the
    // listener. The 300 ms give the request time to arrive and queue.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        velto_device_listener_stop(first);
    });
    // No request is ever taken from first, so this answer can only come from the stop.
    CoapTestClient::Response r1 = client.step1(step1Body("admin", spake.T()));
    stopper.join();
    ASSERT_EQ(r1.code, code(2, 1));
    // The client can finish normally, as S looks the same whether or not a password was found.
    ASSERT_TRUE(spake.finish(r1.payload, fromHex(client.dtls.clientFingerprintHex()),
                             fromHex(client.dtls.deviceFingerprintHex())));
    EXPECT_EQ(client.step2(spake.clientConfirmation()).code, code(4, 4)) << "no listener any more";

    // Once the first is stopped another may take its place.
    EXPECT_EQ(velto_device_password_authentication_request_init_listener(d.device, second), VELTO_DEVICE_OK);
    // The same confirmation now gets 4.01, not 4.04 or 4.00: the open step 1 outlived the change
    // of listener, and it was judged against the missing password.
    EXPECT_EQ(client.step2(spake.clientConfirmation()).code, code(4, 1));
    velto_device_listener_free(first);
    velto_device_listener_free(second);
    velto_device_future_free(future);
    EXPECT_EQ(client.step1(step1Body("admin", spake.T())).code, code(4, 4)) << "freeing it removed the lookup";
}

// Streams and datagrams over the real DTLS connection.

class DeviceServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(d.device, nullptr);
        ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    }
    TestDevice d;
};

// A millisecond clock for the client engine, taken from the steady clock so that it never runs
// backwards. It is cut to 32 bits and wraps after about 49.7 days.
uint32_t wall_ms()
{
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Send and receive segments of the client side's engine.
template <typename Segment>
Segment* alloc_segment(size_t size, void*)
{
    // Segment and buffer are both zeroed and allocated separately, so free_segment has to release
    // two blocks. capacity has 16 bits, which limits size to 65535.
    auto* s = static_cast<Segment*>(calloc(1, sizeof(Segment)));
    s->data = static_cast<uint8_t*>(calloc(1, size));
    s->capacity = (uint16_t)size;
    return s;
}
// The buffer goes first, since its pointer is lost once the segment is freed.
template <typename Segment>
void free_segment(Segment* s, void*)
{
    free(s->data);
    free(s);
}

// A stream that the client side's engine opens towards a port of the device.
struct ClientStream {
    // The engine needs its module before anything else, and it must be made the initiator before
    // it opens. Nothing is sent here: the caller fetches the packet with syn() and sends it over
    // DTLS.
    ClientStream(uint64_t streamId, uint32_t port) : id(streamId)
    {
        velto_common_log_init(&quiet, nullptr, nullptr);
        velto_stream_init(&engine, &module, nullptr);
        velto_stream_set_initiator(&engine);
        velto_stream_open(&engine, port);
    }
    ~ClientStream() { velto_stream_destroy(&engine); }
    // Not copyable, because module points at this object's quiet and the engine was initialised
    // with this object's module.
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    // The record of its SYN; empty when the engine has none to send.
    Bytes syn()
    {
        uint8_t packet[256];
        // The engine does no I/O itself. It writes its next packet into the buffer and reports
        // what it wants done with it.
        velto_stream_action action = velto_stream_next_action(&engine, wall_ms(), packet, sizeof(packet));
        if (action.type != VELTO_STREAM_ACTION_SEND || action.event != ET_SYN) {
            return {};
        }
        // Tells the engine that the packet is out, so that its state moves on to waiting for the
        // answer.
        velto_stream_packet_sent(&engine);
        return velto_test::streamRecord(id, Bytes(packet, packet + action.packetLength));
    }
    // Feeds the engine a record of its own stream; false for other records.
    bool take(const Bytes& record)
    {
        uint64_t recordId = 0;
        uint8_t n = 0;
        // A stream record is the byte 0x05, the stream id as a varint and then the packet. The
        // size check comes first so that the type byte and at least one id byte exist.
        if (record.size() < 2 || record[0] != 0x05 ||
            !vc_varint_decode(record.data() + 1, record.size() - 1, &recordId, &n) || recordId != id) {
            return false;
        }
        // Passes on only the packet: n is the length of the decoded id, so 1 + n bytes of framing
        // are skipped.
        velto_stream_handle_packet(&engine, wall_ms(), record.data() + 1 + n, record.size() - 1 - n);
        return true;
    }

    uint64_t id;
    velto_common_log quiet{};
    // The engine allocates and frees its segments through these functions, send pair first and
    // receive pair second.
    velto_stream_module module{&quiet,
                               &alloc_segment<velto_stream_send_segment>,
                               &free_segment<velto_stream_send_segment>,
                               &alloc_segment<velto_stream_recv_segment>,
                               &free_segment<velto_stream_recv_segment>,
                               nullptr};
    velto_stream engine{};
};

// No listener exists for port 4242, so the device has to refuse the stream. The test checks the
// bytes on the wire, the client engine's reading of them, and what remains in the device.
TEST_F(DeviceServices, AStreamIsAnsweredWithRstRightAfterItsSyn)
{
    DeviceLogCapture log(d.device, "info");
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());

    ClientStream stream(2, 4242);
    Bytes syn = stream.syn();
    ASSERT_FALSE(syn.empty());
    ASSERT_TRUE(client.send(syn));

    Bytes record;
    ASSERT_TRUE(client.receive(&record));
    // The record type, the stream id 2 and then a five-byte packet.
    EXPECT_EQ(record, (Bytes{0x05, 0x02, 0x20, 0, 0, 0, 0}));
    ASSERT_TRUE(stream.take(record));
    // The engine's own verdict confirms that those bytes mean a reset.
    EXPECT_EQ(stream.engine.state, VELTO_STREAM_STATE_ABORTED_RST);
    EXPECT_TRUE(log.waitFor("New stream ready for accept. Looking for listener"));

    velto_device_lock(d.device);
    // Read under the lock, since the device's thread changes the count.
    uint64_t streams = d.device->core.streamManager.currentStreams;
    velto_device_unlock(d.device);
    EXPECT_EQ(streams, 0u) << "the refused stream was released";
}

// Bytes the process has allocated and not freed, so that a test sees memory
// stay flat (the sanitizer's count leaves out its quarantine).
size_t liveHeapBytes()
{
#ifdef __SANITIZE_ADDRESS__
    return __sanitizer_get_current_allocated_bytes();
#else
    // The bytes in blocks handed out by malloc. They cover the whole process, the test's own
    // allocations included, so callers compare two readings instead of judging one.
    return mallinfo2().uordblks;
#endif
}

// A stream listener of the device that keeps every stream offered to it,
// like an owner that has not accepted them yet; once told, it accepts the
// streams offered after that. Everything it holds goes when it goes.
class StreamKeeper {
public:
    StreamKeeper(VeltoDevice* device, uint32_t port) : device_(device)
    {
        // The node, port and callback are filled in before the listener is appended: once it is in
        // the list, the device may call offered.
        vu_llist_node_init(&listener_.node);
        listener_.port = port;
        listener_.cb = &StreamKeeper::offered;
        listener_.userData = this;
        velto_device_lock(device_);
        vu_llist_append(&device_->core.streamManager.listeners, &listener_.node, &listener_);
        velto_device_unlock(device_);
    }
    ~StreamKeeper()
    {
        velto_device_lock(device_);
        // Removing the listener first ensures that no further stream is offered while the held
        // ones are released. Both happen under one lock, so the device sees no state in between.
        vc_stream_manager_remove_listener(&listener_);
        releaseLocked();
        velto_device_unlock(device_);
    }
    // The device's list points at the node inside listener_, and userData at this object, so a
    // copy would not be registered and could release the same streams twice.
    StreamKeeper(const StreamKeeper&) = delete;
    StreamKeeper& operator=(const StreamKeeper&) = delete;

    // Lets go of the held streams but leaves the listener registered, so later streams are still
    // offered.
    void release()
    {
        velto_device_lock(device_);
        releaseLocked();
        velto_device_unlock(device_);
    }
    void acceptFromNowOn()
    {
        velto_device_lock(device_);
        // offered reads the flag with the lock held, so it is set under the same lock.
        accept_ = true;
        velto_device_unlock(device_);
    }
    size_t kept()
    {
        velto_device_lock(device_);
        size_t n = streams_.size();
        velto_device_unlock(device_);
        return n;
    }

private:
    // On the event-queue thread, with the device lock held.
    static void offered(vc_error ec, vc_stream* stream, void* userData)
    {
        StreamKeeper* self = static_cast<StreamKeeper*>(userData);
        // An error brings no stream to keep.
        if (ec != VC_EC_OK) {
            return;
        }
        // The pointer is stored until releaseLocked hands it back. Until then the stream counts
        // against the device's limit.
        self->streams_.push_back(stream);
        if (self->accept_) {
            velto_stream_accept(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp));
        }
    }
    // The caller holds the device lock. The list is emptied afterwards so that the destructor does
    // not release a stream again after release().
    void releaseLocked()
    {
        for (vc_stream* stream : streams_) {
            vc_stream_release(stream);
        }
        streams_.clear();
    }
    VeltoDevice* device_;
    vc_stream_listener listener_{};
    std::vector<vc_stream*> streams_;
    bool accept_ = false;
};

struct StreamCounts {
    uint64_t current;
    uint64_t made;  // every stream object ever made, refused ones included
};

// Both numbers are read under one lock and therefore belong to the same moment.
StreamCounts streamCounts(VeltoDevice* device)
{
    velto_device_lock(device);
    StreamCounts counts{device->core.streamManager.currentStreams, device->core.streamManager.nonceCounter};
    velto_device_unlock(device);
    return counts;
}

// The SYN packet of a client's stream to the port, without the stream id.
Bytes synPacket(uint32_t port)
{
    ClientStream model(2, port);
    Bytes record = model.syn();
    // Stream id 2 takes a single byte, so the framing is 0x05 0x02 and the packet starts at offset
    // 2. Without it, the packet can be sent again under many other ids.
    return Bytes(record.begin() + 2, record.end());
}

// Sends two floods of 15000 packets, first with streams that are refused at once and then with the
// queue of waiting streams full. Heap, stream counts and log lines have to stay bounded in both,
// and afterwards a normal stream must still open.
TEST_F(DeviceServices, AFloodOfStreamPacketsLeavesTheDeviceBoundedAndServing)
{
    DeviceLogCapture log(d.device, "info");
    CoapResponder ping(d.device, VELTO_DEVICE_COAP_GET, {"ping"}, "pong");
    ASSERT_EQ(ping.initResult, VELTO_DEVICE_OK);
    const uint32_t keptPort = 7;
    StreamKeeper keeper(d.device, keptPort);
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    CoapTestClient coap(client);

    const auto& unusable = velto_test::unusableSyns();
    const Bytes unheard = synPacket(4242);  // no listener: refused after its handshake
    const Bytes kept = synPacket(keptPort);
    // Every packet with a fresh id, alternately an unusable SYN and the given
    // good one; a CoAP exchange after every batch keeps the device's socket
    // from overflowing and shows that the connection still serves.
    uint64_t id = 2;
    // Ids rise by 2 and never repeat within the test. Unusable packets are sent at every second
    // step, so id / 4 grows by one between them (ids 2, 6, 10 give 0, 1, 2) and the whole table
    // gets its turn.
    auto batch = [&](int packets, const Bytes& good) {
        for (int i = 0; i < packets; i++, id += 2) {
            const Bytes& packet = i % 2 == 1 ? good : unusable[(id / 4) % unusable.size()].packet;
            // A failed ASSERT leaves only the lambda, not the test, which is why the callers check
            // HasFatalFailure.
            ASSERT_TRUE(client.send(velto_test::streamRecord(id, packet)));
        }
        CoapTestClient::Response pong;
        // The answer comes through the same connection, so the next batch starts only after the
        // device has caught up to this point.
        ASSERT_TRUE(coap.request(1, {"ping"}, {}, &pong)) << "at stream id " << id;
        ASSERT_EQ(pong.payload, (Bytes{'p', 'o', 'n', 'g'}));
    };
    const int packets = 15000;
    auto flood = [&](const Bytes& good) {
        // 150 batches of 100 packets, half of them good and half unusable; stops early after a
        // fatal failure.
        for (int sent = 0; sent < packets && !HasFatalFailure(); sent += 100) {
            batch(100, good);
        }
    };
    const auto began = std::chrono::steady_clock::now();

    // Below the bound: each SYN makes a stream that goes at once.
    batch(100, unheard);
    // Measured after a first batch, so that memory set up once on first use is already part of the
    // baseline.
    const size_t before = liveHeapBytes();
    const StreamCounts start = streamCounts(d.device);
    flood(unheard);
    ASSERT_FALSE(HasFatalFailure());
    const size_t afterBelow = liveHeapBytes();
    const StreamCounts below = streamCounts(d.device);
    EXPECT_EQ(below.current, 0u);
    // At least 13500 of the 15000 packets must have produced a stream object. Without this check a
    // device that dropped everything would pass the memory test; the tenth left over allows for
    // lost datagrams.
    EXPECT_GE(below.made - start.made, (uint64_t)packets * 9 / 10) << "the SYNs reached the device";

    // At the bound of streams that wait for an accept: good SYNs beyond it
    // are refused, unusable ones too. The waiting streams stay for the
    // whole flood, however slow the machine.
    velto_device_lock(d.device);
    // One hour, so that no waiting stream times out and frees a place during the flood.
    d.device->core.streamManager.acceptTimeoutMs = 3600 * 1000;
    velto_device_unlock(d.device);
    // Half of these are good, which makes 18 more than the backlog holds. The queue fills even if
    // a few are lost.
    batch(2 * VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION + 36, kept);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(keeper.kept(), (size_t)VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION);
    // A new baseline, since the full queue legitimately holds memory that the first reading did
    // not have.
    const size_t full = liveHeapBytes();
    flood(kept);
    ASSERT_FALSE(HasFatalFailure());
    const size_t afterFull = liveHeapBytes();
    // Neither more nor fewer: no SYN got past the bound, and none of the waiting streams was
    // pushed out by the flood.
    EXPECT_EQ(streamCounts(d.device).current, (uint64_t)VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION);
    EXPECT_EQ(keeper.kept(), (size_t)VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("live heap: %zu before and %zu after %d packets below the bound, %zu before and %zu after %d at it "
                "(%.1f s)\n",
                before, afterBelow, packets, full, afterFull, packets, seconds);
    // One MiB over 15000 packets is about 70 bytes each, so anything larger left behind by every
    // packet would exceed it.
    EXPECT_LT(afterBelow, before + 1024 * 1024);
    EXPECT_LT(afterFull, full + 1024 * 1024);
    size_t refusals = log.count("invalid syn packet") + log.count("malformed extension list") +
                      log.count("out of streaming resources") + log.count("Looking for listener") +
                      log.count("more stream refusals");
    // The limit grows with time, not with packets: a run of 10 seconds may log 24 lines plus the
    // backlog, however many packets were refused.
    EXPECT_LE(refusals, (size_t)(2 * (seconds + 2)) + VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION)
        << "at most a line and its count per second, beside the kept streams' lines";

    // Once the kept streams are gone, a normal stream opens.
    keeper.release();
    // Set before the SYN goes out, as only streams offered after this call are accepted.
    keeper.acceptFromNowOn();
    // The batches left id one step beyond the last one used, so the device has not seen this
    // stream before.
    ClientStream fresh(id, keptPort);
    ASSERT_TRUE(client.send(fresh.syn()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pumps records into the engine until the handshake completes or ten seconds pass. Answers to
    // streams of the flood may still be waiting in the socket; take ignores them because their ids
    // differ.
    while (fresh.engine.state != VELTO_STREAM_STATE_ESTABLISHED && std::chrono::steady_clock::now() < deadline) {
        Bytes record;
        if (client.receive(&record, 500)) {
            fresh.take(record);
        }
    }
    EXPECT_EQ(fresh.engine.state, VELTO_STREAM_STATE_ESTABLISHED);
    // The release emptied the keeper, so the single entry is the new stream.
    EXPECT_EQ(keeper.kept(), 1u);
    CoapTestClient::Response r;
    ASSERT_TRUE(coap.request(1, {"ping"}, {}, &r));
}

// Filled by the device's callback and read by the test's thread, hence the mutex.
struct DeviceInbox {
    std::mutex mutex;
    std::vector<Bytes> payloads;
};

void to_inbox(const uint8_t* payload, size_t length, void* userData)
{
    DeviceInbox* inbox = static_cast<DeviceInbox*>(userData);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    // Copies the bytes, so the inbox does not depend on the device's buffer after the callback
    // returns.
    inbox->payloads.emplace_back(payload, payload + length);
}

TEST_F(DeviceServices, DatagramsReachTheReceiverOfTheirPortAndGoBack)
{
    ConnectionEvents events(d.device);
    DtlsTestClient client(d.localPort);
    ASSERT_TRUE(client.handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(events.next(&ref, &event));

    DeviceInbox inbox;
    // Starts with port 0. The check after the registration expects the device to have filled in
    // port 64.
    vc_datagram_receiver receiver{};
    velto_device_lock(d.device);
    // The reference is resolved to the connection's datagram part with the lock held. The pointer
    // is used again for sending below, while the client stays connected.
    vc_datagram* datagram = &vc_device_connection_from_ref(&d.device->core, ref)->clientConnection->datagram;
    vc_error added = vc_datagram_add_receiver(datagram, &receiver, &to_inbox, &inbox);
    velto_device_unlock(d.device);
    ASSERT_EQ(added, VC_EC_OK);
    ASSERT_EQ(receiver.port, 64u);

    // 0x40 0x40 is port 64 written in two bytes; the next record's 0x40 0x41 is port 65, for which
    // no receiver is registered.
    ASSERT_TRUE(client.send({0x06, 0x00, 0x01, 0x40, 0x40, 'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(client.send({0x06, 0x00, 0x01, 0x40, 0x41, 'l', 'o', 's', 't'}));
    // Polls for up to about two seconds, since the payload arrives on a thread of the device.
    for (int i = 0; i < 200; i++) {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        if (!inbox.payloads.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        ASSERT_EQ(inbox.payloads.size(), 1u);
        EXPECT_EQ(inbox.payloads[0], (Bytes{'p', 'i', 'n', 'g'}));
    }

    const uint8_t pong[] = {'p', 'o', 'n', 'g'};
    velto_device_lock(d.device);
    // Sends from the device to the client on the same port, so the record expected below has the
    // same five leading bytes as the one that came in.
    vc_error sent = vc_datagram_send(datagram, 64, pong, sizeof(pong));
    velto_device_unlock(d.device);
    EXPECT_EQ(sent, VC_EC_OK);
    Bytes record;
    ASSERT_TRUE(client.receive(&record));
    EXPECT_EQ(record, (Bytes{0x06, 0x00, 0x01, 0x40, 0x40, 'p', 'o', 'n', 'g'}));

    velto_device_lock(d.device);
    // The receiver and the inbox are local to this test while the device outlives them, so the
    // device must drop its pointers before they go.
    vc_datagram_remove_receiver(&receiver);
    velto_device_unlock(d.device);
}

}  // namespace

namespace {

// Reports failure without touching the buffer, so a caller that ignored the result would go on
// with whatever the buffer held.
vc_error failingRandom(vp_platform*, uint8_t*, size_t)
{
    return VC_EC_UNKNOWN;
}

// The hashes of the ids clients choose (connection ids, CoAP message ids and
// tokens) are keyed from the random source as the device starts: one that
// fails makes the start fail, with an error that says why, rather than a
// device that runs with a key anyone can guess.
TEST(DeviceStart, ARandomSourceThatFailsStopsTheStart)
{
    velto_test::TestDevice device;
    ASSERT_NE(device.device, nullptr);
    velto_test::DeviceLogCapture log(device.device, "error");
    velto_device_lock(device.device);
    // Swapped between creating and starting the device. Creation still has the real source, and
    // the failure hits only what the start asks for.
    device.device->pl.random = &failingRandom;
    velto_device_unlock(device.device);
    EXPECT_NE(device.start(), VELTO_DEVICE_OK);
    // The log capture was attached before the start, so the reason for the failure can be found in
    // it, and it must be given exactly once.
    EXPECT_EQ(log.count("the random source failed"), 1u);
}

}  // namespace
