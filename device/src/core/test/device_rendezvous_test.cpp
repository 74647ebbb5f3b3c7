// The device's rendezvous resources on loopback: GET p2p/endpoints with and
// without a STUN server (a small responder played by the test), and POST
// p2p/rendezvous with the type-3 packets it makes the device send.
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>

#include <api/velto_device_internal.h>
#include <core/vc_udp_dispatch.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using velto_test::Bytes;
using velto_test::CoapTestClient;
using velto_test::DeviceLogCapture;
using velto_test::DtlsTestClient;
using velto_test::TestDevice;

const uint8_t GET = 1, POST = 2;
// The content format that getEndpoints expects on the answer and that the rendezvous POST declares
// for its body.
const int CBOR = 60;

// Packs a CoAP code into one byte, with the class in the top three bits and the detail in the low
// five: 2.05 becomes 2 << 5 | 5 = 69.
uint8_t code(int cls, int detail)
{
    return (uint8_t)(cls << 5 | detail);
}

// A UDP socket bound to 127.0.0.1 on a free port.
struct UdpSocket {
    // The descriptor is opened by the member initialiser, so it exists when the constructor body
    // binds it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    UdpSocket()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port field is still zero here, which lets the kernel pick a free port; port() asks
        // for the choice afterwards through getsockname.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~UdpSocket() { close(fd); }
    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    // Waits at most timeoutMs for one datagram. False covers both silence and a socket error, and
    // data keeps its old content in either case.
    bool receive(Bytes* data, sockaddr_in* from, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        uint8_t buffer[1500];
        socklen_t n = sizeof(*from);
        ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(from), &n);
        if (got < 0) {
            return false;
        }
        data->assign(buffer, buffer + got);
        return true;
    }
    void sendTo(const Bytes& data, const sockaddr_in& to)
    {
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
};

// Answers Binding Requests with the sender's endpoint as XOR-MAPPED-ADDRESS,
// from its own socket or, to play an impostor, from another one.
class StunResponder {
public:
    // The thread starts in the constructor body, after both sockets are bound, so port() can be
    // handed to the device as soon as the object exists.
    explicit StunResponder(bool answerFromElsewhere = false) : elsewhere_(answerFromElsewhere)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~StunResponder()
    {
        // The flag has to be set before the join. The loop looks at it again after at most one 50
        // ms wait, and the sockets close only once the thread has ended.
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    // Atomic because the responder's thread counts while the test's threads read.
    std::atomic<int> requests{0};

private:
    void run()
    {
        while (!stop_) {
            Bytes req;
            sockaddr_in from{};
            // The short timeout keeps the loop returning to stop_. Anything under the 20 bytes of
            // a STUN header, or whose type is not 0x0001, is neither counted nor answered.
            if (!socket_.receive(&req, &from, 50) || req.size() < 20 || req[0] != 0 || req[1] != 1) {
                continue;
            }
            requests++;
            // XOR-MAPPED-ADDRESS hides the port behind the upper half of the STUN magic cookie
            // 0x2112A442: port 5000 (0x1388) goes out as 0x329A.
            uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            uint8_t a[4];
            memcpy(a, &from.sin_addr.s_addr, 4);
            // A Binding success response whose body is 12 bytes long: a four-byte attribute header
            // and an eight-byte value.
            Bytes answer = {0x01, 0x01, 0x00, 0x0C};
            // Bytes 4 to 19 of the request are the cookie and the transaction id. They are echoed
            // so that the answer matches the request even when it comes from the wrong socket.
            answer.insert(answer.end(), req.begin() + 4, req.begin() + 20);
            Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port), uint8_t(a[0] ^ 0x21),
                          uint8_t(a[1] ^ 0x12), uint8_t(a[2] ^ 0xA4), uint8_t(a[3] ^ 0x42)};
            answer.insert(answer.end(), attr.begin(), attr.end());
            (elsewhere_ ? other_ : socket_).sendTo(answer, from);
        }
    }

    bool elsewhere_;
    UdpSocket socket_;
    UdpSocket other_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Endpoint {
    Bytes ip;
    uint64_t port;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
};

// The endpoint list as the client library reads it, written out by hand: an
// indefinite array of indefinite maps {"Ip": bytes, "Port": uint}.
std::vector<Endpoint> readEndpoints(const Bytes& b, bool* wellFormed)
{
    std::vector<Endpoint> out;
    size_t i = 0;
    *wellFormed = false;
    // Copies n bytes and moves the cursor past them.
    auto take = [&](size_t n) {
        Bytes v(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + n));
        i += n;
        return v;
    };
    // The cursor moves past the array's start byte only when there is a byte to read; an empty
    // payload returns at once as not well formed.
    if (b.empty() || b[i++] != 0x9F) {
        return out;
    }
    while (i < b.size() && b[i] == 0xBF) {
        i++;
        // Starts from zero, so a map that lacks a key yields an empty ip or port 0 instead of the
        // previous entry's value.
        Endpoint ep{};
        while (i < b.size() && b[i] != 0xFF) {
            if (b[i] == 0x62 && i + 3 <= b.size() && b[i + 1] == 'I' && b[i + 2] == 'p') {
                i += 3;
                // The low five bits of the byte-string head hold the length: 0x44 gives 4 and 0x50
                // gives 16.
                size_t n = b[i++] & 0x1F;
                ep.ip = take(n);
            } else if (b[i] == 0x64 && i + 5 <= b.size() && memcmp(&b[i + 1], "Port", 4) == 0) {
                i += 5;
                uint8_t head = b[i++];
                // CBOR writes values below 24 in the head itself, 0x18 announces one more byte and
                // 0x19 two, high byte first: 19 13 88 is port 5000.
                ep.port = head < 24 ? head : head == 0x19 ? (uint64_t(b[i]) << 8 | b[i + 1]) : head == 0x18 ? b[i] : 0;
                i += head < 24 ? 0 : head == 0x18 ? 1 : 2;
            } else {
                // An unknown key ends the parse with wellFormed still false, though maps completed
                // before it stay in the result.
                return out;
            }
        }
        // Steps over the break byte that closes the map.
        i++;
        out.push_back(ep);
    }
    *wellFormed = i + 1 == b.size() && b[i] == 0xFF;
    // The list counts as well formed only if its closing break is the very last byte, so trailing
    // data is rejected as well as a missing end.
    return out;
}

// Builds one map for a request body. The length is merged into the head byte, 0x40 | 16 = 0x50 for
// IPv6, which works for addresses of up to 23 bytes.
Bytes endpointMap(const Bytes& ip, uint16_t port)
{
    Bytes m;
    m.reserve(16 + ip.size());
    for (uint8_t b : {uint8_t(0xBF), uint8_t(0x62), uint8_t('I'), uint8_t('p'), uint8_t(0x40 | ip.size())}) {
        m.push_back(b);
    }
    m.insert(m.end(), ip.begin(), ip.end());
    // The port is written in the two-byte form whatever its value, so port 0 has the same layout
    // as any other.
    Bytes p = {0x64, 'P', 'o', 'r', 't', 0x19, uint8_t(port >> 8), uint8_t(port), 0xFF};
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

// Wraps a single item in an array head that states its count, 0x81, where cborArray leaves the
// count open and ends with a break.
Bytes definite(const Bytes& one)
{
    Bytes a;
    a.reserve(1 + one.size());
    a.push_back(0x81);
    a.insert(a.end(), one.begin(), one.end());
    return a;
}

// Joins the items unchecked, which lets a case place something other than a map in the array.
Bytes cborArray(std::initializer_list<Bytes> items)
{
    Bytes a = {0x9F};
    for (const auto& i : items) {
        a.insert(a.end(), i.begin(), i.end());
    }
    a.push_back(0xFF);
    return a;
}

// The members do the set-up in their order of declaration: device, log capture, start, DTLS
// client, CoAP client. SetUp only checks the outcome and performs the handshake, so moving a
// member changes what its successors see.
class DeviceRendezvous : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(d.device, nullptr);
        ASSERT_EQ(started, VELTO_DEVICE_OK);
        ASSERT_TRUE(client.handshake());
    }
    uint16_t p2pPort()
    {
        // The device's own threads use the core too, so its state is touched only between lock and
        // unlock here.
        velto_device_lock(d.device);
        uint16_t port = vc_udp_dispatch_get_local_port(&d.device->core.udp);
        velto_device_unlock(d.device);
        return port;
    }
    void setStunServer(uint16_t port)
    {
        velto_device_lock(d.device);
        vc_stun_set_host(&d.device->core.stun, "127.0.0.1", port);
        velto_device_unlock(d.device);
    }
    // Fetches and parses the list in one step. It uses EXPECT because a fatal ASSERT cannot be
    // used in a function that returns a value, so a failed request is reported and yields an empty
    // list.
    std::vector<Endpoint> getEndpoints(int timeoutMs = 8000)
    {
        CoapTestClient::Response r;
        EXPECT_TRUE(coap.request(GET, {"p2p", "endpoints"}, {}, &r, timeoutMs));
        EXPECT_EQ(r.code, code(2, 5));
        EXPECT_TRUE(r.hasContentFormat && r.contentFormat == CBOR);
        bool wellFormed = false;
        auto endpoints = readEndpoints(r.payload, &wellFormed);
        EXPECT_TRUE(wellFormed) << "payload of " << r.payload.size() << " bytes";
        return endpoints;
    }

    TestDevice d;
    // Attached before the start below, so lines logged while starting are captured as well.
    DeviceLogCapture log{d.device};
    // Started before the client, which needs the port the device got.
    VeltoDeviceError started = d.start();
    DtlsTestClient client{d.localPort};
    CoapTestClient coap{client};
};

TEST_F(DeviceRendezvous, WithoutAStunServerOnlyLocalEndpointsAreListed)
{
    auto endpoints = getEndpoints();
    // Only an upper limit, so a machine that offers no local address passes too.
    EXPECT_LE(endpoints.size(), 2u);
    for (const auto& ep : endpoints) {
        EXPECT_TRUE(ep.ip.size() == 4 || ep.ip.size() == 16);
        EXPECT_EQ(ep.port, p2pPort());
    }
    EXPECT_EQ(log.count("Failed to start stun analysis with: "), 1u);
    EXPECT_EQ(log.count("Stun analysis started before host was configured"), 1u);
}

// The STUN request leaves from the p2p socket, so the server sees (and the
// list names) that socket's endpoint; each GET that finds no analysis running
// runs a fresh one.
TEST_F(DeviceRendezvous, TheStunMappedEndpointOfTheP2pSocketIsListedLast)
{
    StunResponder stun;
    setStunServer(stun.port());
    // Two rounds show that the result of the first is not simply reused: exactly two requests must
    // reach the server, one for each GET and no retransmission.
    for (int round = 0; round < 2; ++round) {
        auto endpoints = getEndpoints();
        ASSERT_FALSE(endpoints.empty());
        // The responder reports the source it saw, which matches only if the request left from the
        // p2p socket over loopback.
        EXPECT_EQ(endpoints.back(), (Endpoint{Bytes{127, 0, 0, 1}, p2pPort()})) << "round " << round;
    }
    EXPECT_EQ(stun.requests.load(), 2);
}

TEST_F(DeviceRendezvous, AStunAnswerFromAnotherEndpointIsIgnored)
{
    // The answers are valid in content and echo the transaction id; only their source port differs
    // from the one that was queried.
    StunResponder impostor(true);
    setStunServer(impostor.port());
    // Waits longer than the default, since the answer comes only after the analysis has given up.
    auto endpoints = getEndpoints(10000);
    for (const auto& ep : endpoints) {
        // This is the endpoint the impostor's answers name, so finding it in the list would mean
        // one had been believed.
        EXPECT_NE(ep, (Endpoint{Bytes{127, 0, 0, 1}, p2pPort()}));
    }
    EXPECT_GE(log.count("Ignoring stun packet from an endpoint which is not a queried stun server"), 1u);
    EXPECT_EQ(log.count("Stun analysis failed with error: "), 1u);
    EXPECT_GE(impostor.requests.load(), 7) << "the engine retransmits until it gives up";
}

Bytes mappedIpv4(const Bytes& v4)
{
    Bytes ip(10, 0);
    ip.push_back(0xFF);
    ip.push_back(0xFF);
    ip.insert(ip.end(), v4.begin(), v4.end());
    return ip;
}

// Each body is posted to the device, and the target socket then counts what arrives. Unusable
// endpoints are dropped without failing the request (2.04), whereas a body of the wrong shape is
// refused with 4.00 and sends nothing.
TEST_F(DeviceRendezvous, RendezvousRequestsSendOnePacketPerUsableEndpoint)
{
    UdpSocket target;
    const Bytes loopback = {127, 0, 0, 1};
    struct Case {
        const char* name;
        Bytes payload;
        uint8_t expectedCode;
        int packets;
    };
    const Case cases[] = {
        {"one endpoint and one five-byte Ip", cborArray({endpointMap(loopback, target.port()),
                                                         endpointMap(Bytes{1, 2, 3, 4, 5}, target.port())}),
         code(2, 4), 1},
        {"definite-length array", definite(endpointMap(loopback, target.port())), code(2, 4), 1},
        {"port 0 and the unspecified address are skipped",
         cborArray({endpointMap(loopback, 0), endpointMap(Bytes{0, 0, 0, 0}, target.port())}), code(2, 4), 0},
        {"IPv4 multicast, broadcast and unspecified in IPv6 form are skipped",
         cborArray({endpointMap(mappedIpv4({224, 0, 0, 1}), target.port()),
                    endpointMap(mappedIpv4({255, 255, 255, 255}), target.port()),
                    endpointMap(mappedIpv4({0, 0, 0, 0}), target.port())}),
         code(2, 4), 0},
        {"a map instead of an array", endpointMap(loopback, target.port()), code(4, 0), 0},
        {"an element that is not a map", cborArray({Bytes{0x01}}), code(4, 0), 0},
        {"no payload", Bytes{}, code(4, 0), 0},
    };
    for (const auto& c : cases) {
        CoapTestClient::Response r;
        ASSERT_TRUE(coap.request(POST, {"p2p", "rendezvous"}, c.payload, &r, 5000, CBOR)) << c.name;
        EXPECT_EQ(r.code, c.expectedCode) << c.name;
        int received = 0;
        Bytes packet;
        sockaddr_in from{};
        // Reads until 300 ms pass in silence, so surplus packets are counted and none is left over
        // for the next case.
        while (target.receive(&packet, &from, 300)) {
            received++;
            // 17 bytes are the 0xF1 mark, 14 bytes of connection id and two more bytes, 0 and the
            // type 3. The size is asserted first because the checks below index into the packet.
            ASSERT_EQ(packet.size(), 17u) << c.name;
            EXPECT_EQ(packet[0], 0xF1);
            EXPECT_EQ(Bytes(packet.begin() + 1, packet.begin() + 15),
                      Bytes(client.connectionId(), client.connectionId() + 14))
                << c.name;
            EXPECT_EQ(packet[15], 0) << c.name;
            EXPECT_EQ(packet[16], 3) << c.name;
            EXPECT_EQ(ntohs(from.sin_port), p2pPort()) << "sent from the p2p socket";
        }
        EXPECT_EQ(received, c.packets) << c.name;
    }
}

TEST_F(DeviceRendezvous, AnAnalysisPendingAtStopEndsAndTheRequestIsAnsweredLocally)
{
    StunResponder impostor(true);  // never a usable answer
    setStunServer(impostor.port());
    // The GET blocks the test's thread, so the stop has to come from another one.
    std::thread stopper([&] {
        // The first request at the impostor proves that the analysis is running; stopping earlier
        // could miss it.
        while (impostor.requests.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        velto_device_lock(d.device);
        vc_stun_stop(&d.device->core.stun);
        velto_device_unlock(d.device);
    });
    // The 5 second limit is half of what the impostor test allows, as the stop should end the wait
    // early.
    auto endpoints = getEndpoints(5000);
    stopper.join();
    EXPECT_LE(endpoints.size(), 2u);
    EXPECT_GE(log.count("Stun analysis failed with error: "), 1u);
}

} // namespace
