// The device runtime against peers that lie: DTLS records with a forged MAC,
// replayed, or sent under another connection's id, a handshake flight in the
// wrong order, a flood of ClientHellos, a client that opens more CoAP
// requests than the device will hold, sessions that ask for large answers and
// vanish, and a client that gives up its block-wise transfers. Each is
// dropped, refused or bounded without harm to the connections that behave.

#include "integration_support.hpp"
#include "lossy_udp_proxy.hpp"
#include "udp_tunnel_support.hpp"

#include <api/velto_device_internal.h>
#include <coap/velto_coap_codec.h>
#include <core/vc_coap_server.h>
#include <core/vc_connection.h>
#include <test_support/dtls_test_client.h>

#include <velto_client.h>
#include <velto_device.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Direction = LossyUdpProxy::Direction;

constexpr size_t kHeader = 16;  // the connection header in front of each DTLS datagram
constexpr size_t kRecordHeader = 13;
constexpr uint8_t kDtlsPacket = 0xF0;  // the first byte of a datagram that carries DTLS
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kApplicationData = 23;

// The DTLS records of one datagram, each with its record header.
std::vector<Bytes> recordsOf(const Bytes& datagram)
{
    std::vector<Bytes> records;
    size_t at = kHeader;
    while (datagram.size() >= at + kRecordHeader) {
        size_t length = (size_t)datagram[at + 11] << 8 | datagram[at + 12];
        size_t end = std::min(datagram.size(), at + kRecordHeader + length);
        records.emplace_back(datagram.begin() + (long)at, datagram.begin() + (long)end);
        at = end;
    }
    return records;
}

uint16_t epochOf(const Bytes& record)
{
    return (uint16_t)(record[3] << 8 | record[4]);
}

// A client connection through a proxy of its own, whose datagrams to the
// device a test can copy.
struct Peer {
    VeltoClientConnection* connection = nullptr;
    std::mutex mutex;
    bool capturing = false;
    std::vector<Bytes> captured;  // application data datagrams to the device
    // Last, so that it stops before what its filter uses goes.
    std::unique_ptr<LossyUdpProxy> proxy;

    void capture(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex);
        capturing = on;
    }
    std::vector<Bytes> takeCaptured()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(captured);
    }
};

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
        events = std::make_unique<velto_test::ConnectionEvents>(device.device);
        hello = std::make_unique<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                            std::vector<const char*>{"hello"}, "world");
        ASSERT_EQ(hello->initResult, VELTO_DEVICE_OK);
        client = velto_client_new();
        ASSERT_NE(client, nullptr);
        future = velto_client_future_new(client);
    }
    void TearDown() override
    {
        for (auto& peer : peers) {
            velto_client_connection_free(peer->connection);
        }
        if (client != nullptr) {
            velto_client_future_free(future);
            velto_client_stop(client);
            velto_client_free(client);
        }
        peers.clear();
        hello.reset();
        events.reset();
    }

    // A connected peer; null when the connect failed.
    Peer* connectPeer(LossyUdpProxy::Filter filter = nullptr)
    {
        peers.push_back(std::make_unique<Peer>());
        Peer* peer = peers.back().get();
        peer->proxy = std::make_unique<LossyUdpProxy>(device.localPort, LossSchedule{});
        if (filter) {
            peer->proxy->setFilter(std::move(filter));
        } else {
            peer->proxy->setFilter([peer](Direction direction, const Bytes& d) {
                std::lock_guard<std::mutex> lock(peer->mutex);
                if (peer->capturing && direction == Direction::TO_TARGET && d.size() > kHeader &&
                    d[kHeader] == kApplicationData) {
                    peer->captured.push_back(d);
                }
                return std::vector<Bytes>{d};
            });
        }
        if (connectDirect(client, peer->proxy->port(), future, &peer->connection) != VELTO_CLIENT_EC_OK) {
            return nullptr;
        }
        VeltoDeviceConnectionRef ref = 0;
        VeltoDeviceConnectionEvent event = -1;
        if (!events->next(&ref, &event) || event != VELTO_DEVICE_CONNECTION_EVENT_OPENED) {
            return nullptr;
        }
        return peer;
    }
    VeltoClientError get(Peer* peer)
    {
        VeltoClientCoap* coap = velto_client_coap_new(peer->connection, "GET", "/hello");
        velto_client_coap_execute(coap, future);
        VeltoClientError ec = velto_client_future_timed_wait(future, 10000);
        uint16_t status = 0;
        velto_client_coap_get_response_status_code(coap, &status);
        velto_client_coap_free(coap);
        return ec == VELTO_CLIENT_EC_OK && status != 205 ? VELTO_CLIENT_EC_UNKNOWN : ec;
    }
    uint64_t deviceConnections()
    {
        velto_device_lock(device.device);
        uint64_t n = device.device->core.connections.currentConnections;
        velto_device_unlock(device.device);
        return n;
    }
    uint64_t connectionsMade()
    {
        velto_device_lock(device.device);
        uint64_t n = device.device->core.connections.connectionRef;
        velto_device_unlock(device.device);
        return n;
    }
    // True when no connection event comes within the time.
    bool quiet(int ms = 300)
    {
        VeltoDeviceConnectionRef ref = 0;
        VeltoDeviceConnectionEvent event = -1;
        return !events->next(&ref, &event, ms);
    }

    LoopbackDevice device;
    std::unique_ptr<velto_test::ConnectionEvents> events;
    std::unique_ptr<velto_test::CoapResponder> hello;
    VeltoClient* client = nullptr;
    VeltoClientFuture* future = nullptr;
    std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(HostilePeerTest, ForgedReplayedAndMisaddressedRecordsAreDroppedQuietly)
{
    Peer* a = connectPeer();
    ASSERT_NE(a, nullptr);
    Peer* b = connectPeer();
    ASSERT_NE(b, nullptr);
    a->capture(true);
    ASSERT_EQ(get(a), VELTO_CLIENT_EC_OK);
    a->capture(false);
    std::vector<Bytes> recorded = a->takeCaptured();
    ASSERT_FALSE(recorded.empty()) << "the request travelled as application data";
    b->capture(true);
    ASSERT_EQ(get(b), VELTO_CLIENT_EC_OK);
    b->capture(false);
    std::vector<Bytes> ofB = b->takeCaptured();
    ASSERT_FALSE(ofB.empty());

    // Every case rewrites each recorded datagram of A and sends it from A's
    // address. A record the device took would run the request again.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> rewrite;
    };
    std::mt19937 random(7);
    const Case cases[] = {
        {"replayed as is", [](Bytes&) {}},
        {"forged MAC", [](Bytes& d) { d.back() ^= 0x01; }},
        {"forged ciphertext", [](Bytes& d) { d[kHeader + kRecordHeader + 8] ^= 0x80; }},
        {"a later sequence number", [](Bytes& d) { d[kHeader + 10] += 100; }},
        {"another connection's id", [&](Bytes& d) { std::copy(ofB[0].begin() + 1, ofB[0].begin() + 15, d.begin() + 1); }},
        {"an unknown connection id", [&](Bytes& d) { std::generate(d.begin() + 1, d.begin() + 15, std::ref(random)); }},
    };
    // The client's side raises no event either.
    VeltoClientListener* listener = velto_client_listener_new(client);
    ASSERT_EQ(velto_client_connection_events_init_listener(a->connection, listener), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* clientEvent = velto_client_future_new(client);
    VeltoClientConnectionEvent event = -1;
    velto_client_listener_connection_event(listener, clientEvent, &event);

    int served = hello->served();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Bytes d : recorded) {
            c.rewrite(d);
            ASSERT_TRUE(a->proxy->inject(Direction::TO_TARGET, d));
        }
        EXPECT_TRUE(quiet()) << "no connection opened, closed or moved";
        EXPECT_EQ(hello->served(), served) << "nothing ran twice";
        EXPECT_EQ(deviceConnections(), 2u);
        // Both connections still work.
        EXPECT_EQ(get(a), VELTO_CLIENT_EC_OK);
        EXPECT_EQ(get(b), VELTO_CLIENT_EC_OK);
        served += 2;
        EXPECT_EQ(hello->served(), served);
    }
    EXPECT_EQ(velto_client_future_timed_wait(clientEvent, 0), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED)
        << "client event " << event;
    velto_client_listener_free(listener);
    velto_client_future_timed_wait(clientEvent, 5000);
    velto_client_future_free(clientEvent);
}

TEST_F(HostilePeerTest, AHandshakeFlightInReverseOrderStillOpensOneConnection)
{
    // The client's second flight (certificate to Finished) is held until its
    // encrypted Finished, then sent record by record, last first. Later
    // retransmissions pass as they come. The state outlives the test body,
    // as the proxy does.
    struct Reverser {
        std::mutex mutex;
        std::vector<Bytes> held;
        bool reversed = false;
        size_t reversedRecords = 0;
    };
    auto state = std::make_shared<Reverser>();
    auto filter = [state](Direction direction, const Bytes& d) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->reversed || direction != Direction::TO_TARGET || d.size() <= kHeader || d[0] != kDtlsPacket) {
            return std::vector<Bytes>{d};
        }
        std::vector<Bytes> out;
        for (const Bytes& record : recordsOf(d)) {
            bool clientHello = record[0] == kHandshake && epochOf(record) == 0 && record.size() > kRecordHeader &&
                               record[kRecordHeader] == 1;
            bool flight = (record[0] == kHandshake || record[0] == kChangeCipherSpec) && !clientHello;
            Bytes single(d.begin(), d.begin() + kHeader);
            single.insert(single.end(), record.begin(), record.end());
            if (!flight) {
                out.push_back(single);
                continue;
            }
            state->held.push_back(single);
            if (record[0] == kHandshake && epochOf(record) == 1) {
                state->reversedRecords = state->held.size();
                out.insert(out.end(), state->held.rbegin(), state->held.rend());
                state->reversed = true;
            }
        }
        return out;
    };
    Peer* peer = connectPeer(filter);
    ASSERT_NE(peer, nullptr);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_TRUE(state->reversed);
        EXPECT_GE(state->reversedRecords, 4u) << "certificate, key exchange, verify, change cipher spec, finished";
    }
    EXPECT_EQ(get(peer), VELTO_CLIENT_EC_OK);
    EXPECT_TRUE(quiet()) << "one connection, opened once";
    EXPECT_EQ(connectionsMade(), 1u);
}

// A ClientHello as the test client sends it, with its connection header.
Bytes capturedClientHello()
{
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, (sockaddr*)&a, sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(sink, (sockaddr*)&a, &length);
    Bytes hello;
    {
        velto_test::DtlsTestClient dtls(ntohs(a.sin_port));
        dtls.handshake(200);
        pollfd p{sink, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            hello.resize(2048);
            ssize_t n = recv(sink, hello.data(), hello.size(), 0);
            hello.resize(n > 0 ? (size_t)n : 0);
        }
    }
    close(sink);
    return hello;
}

TEST_F(HostilePeerTest, AClientHelloFloodHoldsBoundedStateAndAFreshClientConnects)
{
    Bytes clientHello = capturedClientHello();
    ASSERT_GT(clientHello.size(), kHeader + kRecordHeader);
    ASSERT_EQ(clientHello[kHeader], kHandshake);

    // 100 source ports, 4 ClientHellos each, every one under a connection id
    // of its own.
    constexpr int kPorts = 100;
    constexpr int kHellosPerPort = 4;
    std::mt19937 random(11);
    uint64_t most = 0;
    std::vector<int> sockets;
    for (int s = 0; s < kPorts; s++) {
        int fd = velto_test::loopbackUdpSocket(device.localPort);
        sockets.push_back(fd);
        for (int i = 0; i < kHellosPerPort; i++) {
            std::generate(clientHello.begin() + 1, clientHello.begin() + 15, std::ref(random));
            send(fd, clientHello.data(), clientHello.size(), 0);
        }
        most = std::max(most, deviceConnections());
    }
    // Until the device has taken them all in: each costs it a key exchange
    // and a signature, so on a loaded machine this takes a while.
    uint64_t made = 0;
    for (int i = 0, still = 0; i < 1200 && still < 20; i++) {
        std::this_thread::sleep_for(50ms);
        most = std::max(most, deviceConnections());
        uint64_t now = connectionsMade();
        still = now == made ? still + 1 : 0;
        made = now;
    }
    for (int fd : sockets) {
        close(fd);
    }
    EXPECT_GT(made, (uint64_t)VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES) << "the flood reached the device";
    EXPECT_LE(most, (uint64_t)VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES);

    VeltoClientConnection* fresh = nullptr;
    EXPECT_EQ(connectDirect(client, device.localPort, future, &fresh), VELTO_CLIENT_EC_OK);
    VeltoClientCoap* coap = velto_client_coap_new(fresh, "GET", "/hello");
    velto_client_coap_execute(coap, future);
    EXPECT_EQ(velto_client_future_timed_wait(future, 10000), VELTO_CLIENT_EC_OK);
    velto_client_coap_free(coap);
    EXPECT_EQ(hello->served(), 1);
    velto_client_connection_free(fresh);
}

// A CoAP request as raw bytes: confirmable GET with a 4-byte token.
Bytes coapGet(const char* segment, uint16_t messageId, uint32_t token)
{
    uint8_t buffer[64];
    velto_coap_header h{};
    h.type = VELTO_COAP_TYPE_CONFIRMABLE;
    h.code = 1;
    h.messageId = messageId;
    h.tokenLength = 4;
    memcpy(h.token, &token, 4);
    uint8_t* end = buffer + sizeof(buffer);
    uint8_t* p = velto_coap_encode_header(&h, buffer, end);
    p = velto_coap_encode_option(VELTO_COAP_OPTION_URI_PATH, segment, strlen(segment), p, end);
    return Bytes(buffer, p);
}

TEST_F(HostilePeerTest, ManyCoapRequestsAtOnceHoldABoundedNumber)
{
    velto_test::CoapSilentResource hold(device.device, VELTO_DEVICE_COAP_GET, {"hold"});
    ASSERT_EQ(hold.initResult, VELTO_DEVICE_OK);
    velto_test::DtlsTestClient dtls(device.localPort);
    ASSERT_TRUE(dtls.handshake());

    // Requests at once to a resource that answers none of them: first 64,
    // twice what the device holds for a connection, then a burst of 136 more.
    // Refusals wait in a queue of their own, so each of the first 32 beyond
    // the limit is answered at once, not on a retransmission; of the burst
    // those beyond the queue come when a real client sends them again.
    auto refusedOf = [&dtls](int first, int count) {
        for (int i = first; i < first + count; i++) {
            EXPECT_TRUE(dtls.send(coapGet("hold", (uint16_t)(1000 + i), (uint32_t)i)));
        }
        int refused = 0;
        Bytes record;
        for (int i = 0; i < count && dtls.receive(&record, 1000); i++) {
            velto_coap_message m;
            if (velto_coap_decode_message(record.data(), record.size(), &m) && m.code == (5 << 5 | 3) &&
                std::string((const char*)m.payload, m.payloadLength) == "Out of resources") {
                refused++;
            }
        }
        return refused;
    };
    EXPECT_EQ(refusedOf(0, 64), 32);
    EXPECT_GT(refusedOf(64, 136), 0);
    const int limit = VC_COAP_SERVER_DEFAULT_MAX_REQUESTS_PER_CONNECTION;
    for (int i = 0; i < 100 && hold.held() < limit; i++) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hold.held(), limit) << "the application got as many as the device holds";
    velto_device_lock(device.device);
    size_t live = velto_coap_server_open_requests(device.device->core.coapServer.requests);
    velto_device_unlock(device.device);
    EXPECT_EQ(live, (size_t)limit);

    // Another connection is served as before.
    Peer* other = connectPeer();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(get(other), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(hello->served(), 1);
}

// Sessions that never authenticate each ask 4 times for an answer of 200 kB,
// take its first block and vanish without a word: what the device holds for
// their answers stays within the bound its CoAP server states (each
// connection's floor and the shared total), where whole copies of every
// answer would hold 4 x 200 kB per session for 64 s; and a client that
// behaves is served meanwhile.
TEST_F(HostilePeerTest, VanishingSessionsHoldAnswersWithinTheDevicesBound)
{
    velto_test::CoapResponder big(device.device, VELTO_DEVICE_COAP_GET, {"big"}, std::string(200 * 1000, 'b'));
    ASSERT_EQ(big.initResult, VELTO_DEVICE_OK);
    Peer* honest = connectPeer();
    ASSERT_NE(honest, nullptr);
    constexpr int kSessions = 400;
    constexpr int kAsked = 4;
    int firstBlocks = 0;
    int refused = 0;
    size_t mostAnswerBytes = 0;
    size_t mostRequests = 0;
    for (int i = 0; i < kSessions; i++) {
        velto_test::DtlsTestClient dtls(device.localPort);
        ASSERT_TRUE(dtls.handshake()) << i;
        for (int n = 0; n < kAsked; n++) {
            ASSERT_TRUE(dtls.send(coapGet("big", (uint16_t)(1 + n), (uint32_t)(i * kAsked + n))));
        }
        // An answer later than the device's ACK hold follows an empty ACK.
        Bytes record;
        std::set<std::string> answered;  // tokens
        while (answered.size() < kAsked && dtls.receive(&record, 2000)) {
            velto_coap_message m;
            ASSERT_TRUE(velto_coap_decode_message(record.data(), record.size(), &m));
            if (m.code == 0 || !answered.insert(std::string(reinterpret_cast<const char*>(m.token), m.tokenLength)).second) {
                continue;
            }
            firstBlocks += m.code == (2 << 5 | 5) && m.hasBlock2 && (m.block2 >> 4) == 0 ? 1 : 0;
            refused += m.code == (5 << 5 | 3) ? 1 : 0;
        }
        velto_device_lock(device.device);
        const velto_coap_server_requests* requests = device.device->core.coapServer.requests;
        mostAnswerBytes = std::max(mostAnswerBytes, velto_coap_server_response_bytes(requests, nullptr));
        mostRequests = std::max(mostRequests, velto_coap_server_open_requests(requests));
        velto_device_unlock(device.device);
        if (i % 25 == 0) {
            EXPECT_EQ(get(honest), VELTO_CLIENT_EC_OK) << i;
        }
    }
    EXPECT_EQ(firstBlocks + refused, kSessions * kAsked);
    EXPECT_GT(firstBlocks, 0);
    EXPECT_GT(refused, 0) << "the shared total was reached";
    const size_t connections = kSessions + 1;
    EXPECT_LE(mostAnswerBytes,
              connections * VC_COAP_SERVER_RESPONSE_FLOOR_PER_CONNECTION + VC_COAP_SERVER_RESPONSE_BYTES_TOTAL);
    EXPECT_LE(mostRequests, connections * VC_COAP_SERVER_REQUEST_FLOOR_PER_CONNECTION);
    EXPECT_EQ(get(honest), VELTO_CLIENT_EC_OK);
}

// Application data records of a datagram that carries DTLS.
size_t applicationRecords(const Bytes& datagram)
{
    if (datagram.size() <= kHeader || datagram[0] != kDtlsPacket) {
        return 0;
    }
    size_t n = 0;
    for (const Bytes& record : recordsOf(datagram)) {
        n += record[0] == kApplicationData ? 1 : 0;
    }
    return n;
}

// Keeps the device's application data from a client while the test asks,
// counting the records each way meanwhile, and lets the held ones go later.
struct AnswerHold {
    std::mutex mutex;
    bool holding = false;
    size_t toDevice = 0;
    size_t fromDevice = 0;
    std::vector<Bytes> held;

    // The proxy's filter; it keeps the hold for as long as the proxy runs.
    static LossyUdpProxy::Filter filterOf(std::shared_ptr<AnswerHold> hold)
    {
        return [hold](Direction direction, const Bytes& d) {
            std::lock_guard<std::mutex> lock(hold->mutex);
            const size_t records = hold->holding ? applicationRecords(d) : 0;
            if (records == 0) {
                return std::vector<Bytes>{d};
            }
            if (direction == Direction::TO_TARGET) {
                hold->toDevice += records;
                return std::vector<Bytes>{d};
            }
            hold->fromDevice += records;
            hold->held.push_back(d);
            return std::vector<Bytes>{};
        };
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = true;
        toDevice = 0;
        fromDevice = 0;
    }
    // True once at least `count` records went to the device while holding,
    // and as many came back as went.
    bool answered(size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return toDevice >= count && fromDevice >= toDevice;
    }
    size_t recordsToDevice()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return toDevice;
    }
    std::string counts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::to_string(toDevice) + " records to the device, " + std::to_string(fromDevice) + " back";
    }
    std::vector<Bytes> release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        return std::move(held);
    }
};

// A handful of sessions, and then 200, each ask 4 times for an answer of
// 200 kB, take its first block and vanish: what their answers hold fills the
// shared answer bytes. An honest client on a fresh connection, asking once a
// second, gets the whole answer 2.05 within 3 s of its first try and every
// time after, since answers left waiting longer than the ACK timeout give
// way, those of the connection holding the most first; what the answers
// hold stays within the device's bound meanwhile.
TEST_F(HostilePeerTest, AnHonestClientGetsALargeAnswerSoonAfterSessionsVanish)
{
    const std::string document(200 * 1000, 'b');
    velto_test::CoapResponder big(device.device, VELTO_DEVICE_COAP_GET, {"big"}, document);
    ASSERT_EQ(big.initResult, VELTO_DEVICE_OK);
    constexpr int kAsked = 4;
    uint32_t token = 0;
    int connections = 0;
    for (int sessionCount : {6, 200}) {
        SCOPED_TRACE(sessionCount);
        int firstBlocks = 0;
        for (int i = 0; i < sessionCount; i++) {
            velto_test::DtlsTestClient dtls(device.localPort);
            ASSERT_TRUE(dtls.handshake()) << i;
            connections++;
            for (int n = 0; n < kAsked; n++) {
                ASSERT_TRUE(dtls.send(coapGet("big", (uint16_t)(1 + n), token++)));
            }
            Bytes record;
            std::set<std::string> answered;  // tokens
            while (answered.size() < kAsked && dtls.receive(&record, 2000)) {
                velto_coap_message m;
                ASSERT_TRUE(velto_coap_decode_message(record.data(), record.size(), &m));
                if (m.code != 0 && answered.insert(std::string((const char*)m.token, m.tokenLength)).second) {
                    firstBlocks += m.code == (2 << 5 | 5) ? 1 : 0;
                }
            }
        }
        EXPECT_GE(firstBlocks, 20) << "the sessions' answers fill the shared bytes";
        Peer* honest = connectPeer();
        ASSERT_NE(honest, nullptr);
        connections++;
        const auto first = std::chrono::steady_clock::now();
        double servedAfter = -1;
        size_t mostAnswerBytes = 0;
        for (int attempt = 0; attempt < 6; attempt++) {
            std::this_thread::sleep_until(first + attempt * 1s);
            VeltoClientCoap* coap = velto_client_coap_new(honest->connection, "GET", "/big");
            velto_client_coap_execute(coap, future);
            ASSERT_EQ(velto_client_future_timed_wait(future, 10000), VELTO_CLIENT_EC_OK);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
            uint16_t status = 0;
            velto_client_coap_get_response_status_code(coap, &status);
            void* payload = nullptr;
            size_t length = 0;
            velto_client_coap_get_response_payload(coap, &payload, &length);
            if (status == 205) {
                EXPECT_EQ(length, document.size());
                servedAfter = servedAfter < 0 ? seconds : servedAfter;
            } else {
                EXPECT_EQ(status, 503);
                EXPECT_LT(servedAfter, 0) << "refused at " << seconds << " s after being served";
            }
            velto_client_coap_free(coap);
            velto_device_lock(device.device);
            mostAnswerBytes = std::max(mostAnswerBytes,
                                       velto_coap_server_response_bytes(device.device->core.coapServer.requests, nullptr));
            velto_device_unlock(device.device);
        }
        std::printf("%d vanished sessions: the honest client was first served %.2f s after its first try; "
                    "answers held at most %zu bytes\n",
                    sessionCount, servedAfter, mostAnswerBytes);
        EXPECT_GE(servedAfter, 0);
        EXPECT_LE(servedAfter, 3.0);
        EXPECT_LE(mostAnswerBytes, (size_t)(connections + 1) * VC_COAP_SERVER_RESPONSE_FLOOR_PER_CONNECTION +
                                       VC_COAP_SERVER_RESPONSE_BYTES_TOTAL);
    }
}

// A client that starts block-wise transfers and gives them up at once, by
// stopping or by freeing its requests, tells the device nothing; the device
// keeps each exchange waiting for a next block. The client keeps their
// places as long, so it sends no request the device has no place for; its
// next request gets its answer the first time, within 3 s: once they have
// waited longer than the ACK timeout, the longest waiting exchange of its
// own connection makes room.
TEST_F(HostilePeerTest, AClientThatGivesUpBlockTransfersIsStillServed)
{
    const std::string threeBlocks(1300, 't');
    velto_test::CoapResponder download(device.device, VELTO_DEVICE_COAP_GET, {"three"}, threeBlocks);
    velto_test::CoapResponder upload(device.device, VELTO_DEVICE_COAP_POST, {"up"}, "taken");
    ASSERT_EQ(download.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(upload.initResult, VELTO_DEVICE_OK);
    auto answers = std::make_shared<AnswerHold>();
    Peer* peer = connectPeer(AnswerHold::filterOf(answers));
    ASSERT_NE(peer, nullptr);
    // Every first answer goes in its ACK, however long the handler takes
    // under load: an answer that missed it would go on its own and wait for
    // the client's ACK, and its exchange would not wait for a next block.
    velto_device_lock(device.device);
    velto_coap_server_set_ack_hold(device.device->core.coapServer.requests, 2000);
    velto_device_unlock(device.device);
    struct Case {
        const char* name;
        bool upload;
        bool free;  // else stop
    };
    const Case cases[] = {
        {"downloads stopped", false, false},
        {"downloads freed", false, true},
        {"uploads stopped", true, false},
        {"uploads freed", true, true},
    };
    constexpr int kTransfers = 60;
    // The device's table for one connection is full once this many first
    // blocks are there: the next request needs a place made.
    constexpr size_t kFull = std::min<size_t>(kTransfers, VC_COAP_SERVER_DEFAULT_MAX_REQUESTS_PER_CONNECTION);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Until the client has given up, none of the device's answers reach
        // it: it could go on with a transfer whose first block came back.
        answers->hold();
        const auto started = std::chrono::steady_clock::now();
        std::vector<VeltoClientCoap*> coaps;
        std::vector<VeltoClientFuture*> futures;
        for (int i = 0; i < kTransfers; i++) {
            VeltoClientCoap* coap = velto_client_coap_new(peer->connection, c.upload ? "POST" : "GET",
                                                          c.upload ? "/up" : "/three");
            if (c.upload) {
                velto_client_coap_set_request_payload(coap, 42, threeBlocks.data(), threeBlocks.size());
            }
            VeltoClientFuture* f = velto_client_future_new(client);
            velto_client_coap_execute(coap, f);
            coaps.push_back(coap);
            futures.push_back(f);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!answers->answered(kFull) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(answers->answered(kFull)) << "the device's table was never full and answered: "
                                              << answers->counts();
        for (VeltoClientCoap* coap : coaps) {
            if (c.free) {
                velto_client_coap_free(coap);
            } else {
                velto_client_coap_stop(coap);
            }
        }
        // The device holds the exchanges given up until they have waited
        // longer than the ACK timeout, and the client keeps their places as
        // long: none of the requests that waited for a place goes, each is
        // given up before a place comes free. (A retransmission would count
        // too; none is due within the ACK timeout.)
        std::this_thread::sleep_for(300ms);
        if (std::chrono::steady_clock::now() - started < 1500ms) {
            EXPECT_EQ(answers->recordsToDevice(), kFull) << answers->counts();
        }
        // The answers arrive as they would have at a client that went on.
        for (const Bytes& d : answers->release()) {
            peer->proxy->inject(Direction::TO_CLIENT, d);
        }
        // A new request waits at the client for a place, which comes free
        // an ACK timeout after the answers came; by then the device lets
        // an abandoned exchange go for it, so it is served the first time,
        // within 3 s.
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_EQ(get(peer), VELTO_CLIENT_EC_OK);
        EXPECT_LE(std::chrono::steady_clock::now() - stopped, 3500ms);
        for (size_t i = 0; i < coaps.size(); i++) {
            velto_client_future_timed_wait(futures[i], 5000);
            if (!c.free) {
                velto_client_coap_free(coaps[i]);
            }
            velto_client_future_free(futures[i]);
        }
    }
}

}  // namespace
}  // namespace velto::integration
