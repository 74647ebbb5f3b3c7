// Flows of a UDP tunnel: one per local sender, granted by the device, with
// their checks, limits, idle timeouts and deletion on the device.

#include "udp_tunnel_harness.hpp"

#include <tunnel/udp_tunnel_impl/udp_tunnel_drops.hpp>
#include <udp_tunnel/vm_udp_tunnel_codec.h>

#include <connection/connection_error.hpp>

#include <limits>

namespace velto::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

const std::string kFlowsPath = kServicePrefix + "echo/flows";
const std::string kDeletePath = "experimental/udp-tunnels/flows/";

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes pattern(std::size_t n, uint8_t seed)
{
    Bytes b;
    b.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        b.push_back(static_cast<uint8_t>(seed * 31 + i * 13 + i / 257));
    }
    return b;
}

class UdpTunnelFlowsTest : public UdpTunnelHarness {
protected:
    void SetUp() override
    {
        UdpTunnelHarness::SetUp();
        connect();
    }
    std::size_t flowRequests() const { return requestsTo(2, kFlowsPath).size(); }
    std::size_t deletes(uint64_t port) const { return requestsTo(4, kDeletePath + std::to_string(port)).size(); }
    std::size_t deletes() const
    {
        std::size_t n = 0;
        for (auto& r : requests) {
            n += r.method == 4 ? 1 : 0;
        }
        return n;
    }
    LocalApp& app()
    {
        apps.push_back(std::make_unique<LocalApp>(io));
        return *apps.back();
    }
    // Sends and waits for the echo.
    void roundTrip(LocalApp& a, uint16_t port, const Bytes& data)
    {
        std::size_t before = a.received.size();
        a.sendTo(port, data);
        ASSERT_TRUE(runUntil([&] { return a.received.size() > before; })) << data.size();
        EXPECT_EQ(a.received.back(), data);
    }
    // Holds every flow request, answers everything else as usual.
    void holdFlowRequests()
    {
        answer = [this](const DeviceRequest& r) -> std::optional<DeviceReply> {
            if (r.method == 2) {
                heldFlows.push_back(r);
                return std::nullopt;
            }
            return standardAnswer(r);
        };
    }
    // Every flow request gets this reply; everything else the usual one.
    void grantFlowsWith(const DeviceReply& grant)
    {
        answer = [this, grant](const DeviceRequest& r) -> std::optional<DeviceReply> {
            return r.method == 2 ? std::optional<DeviceReply>(grant) : standardAnswer(r);
        };
    }
    std::vector<DeviceRequest> heldFlows;
    std::vector<std::unique_ptr<LocalApp>> apps;
};

TEST_F(UdpTunnelFlowsTest, FlowRequestAndItsPayload)
{
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("hello"));
    auto flows = requestsTo(2, kFlowsPath);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].contentFormat, 60);
    const Bytes expected{0xA1, 0x6F, 'M', 'a', 'x', 'D', 'a', 't', 'a', 'g', 'r', 'a', 'm', 'S', 'i', 'z', 'e',
                         0x19, 0xFF, 0xE3};
    EXPECT_EQ(flows[0].payload, expected);
    ASSERT_EQ(datagramsOn(64).size(), 1u);
    EXPECT_EQ(datagramsOn(64)[0].payload, (Bytes{0x00, 'h', 'e', 'l', 'l', 'o'}));
    auto opened = logger->matching("Udp tunnel flow opened, port: 64, source: 127.0.0.1:" +
                                   std::to_string(a.endpoint().port()));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(UdpTunnelFlowsTest, EverySenderHasItsOwnFlowAndAnswers)
{
    auto tunnel = openTunnel();
    uint16_t port = portOf(tunnel);
    std::vector<LocalApp*> senders;
    for (int i = 0; i < 4; i++) {
        senders.push_back(&app());
    }
    // All at once, then each in turn; every sender hears only its own.
    for (int i = 0; i < 4; i++) {
        senders[i]->sendTo(port, text("from " + std::to_string(i)));
    }
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(senders.begin(), senders.end(), [](LocalApp* a) { return a->received.size() == 1; });
    }));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(senders[i]->received[0], text("from " + std::to_string(i)));
        roundTrip(*senders[i], port, pattern(100 + i, i));
    }
    EXPECT_EQ(flowRequests(), 4u);
    std::set<uint64_t> ports;
    for (auto& d : datagrams) {
        ports.insert(d.id);
    }
    EXPECT_EQ(ports, (std::set<uint64_t>{64, 65, 66, 67}));
}

TEST_F(UdpTunnelFlowsTest, DatagramsOfEverySizeComeBackIntact)
{
    auto tunnel = openTunnel();
    uint16_t port = portOf(tunnel);
    auto& a = app();
    for (std::size_t size : {0, 1, 1024, 1025, 1400, 3000, 65507}) {
        roundTrip(a, port, pattern(size, static_cast<uint8_t>(size)));
    }
    // Whole up to the threshold, fragmented above it; nothing larger than
    // the connection's largest datagram left the client.
    for (auto& d : datagramsOn(64)) {
        EXPECT_LE(d.payload.size(), 1025u);
    }
}

// A burst larger than what a flow being made holds: the rest stays in the
// local socket until the grant, and all of it comes back in order.
TEST_F(UdpTunnelFlowsTest, DatagramsWaitWhileTheFlowIsMade)
{
    holdFlowRequests();
    auto tunnel = openTunnel();
    auto& a = app();
    uint64_t dropped = UdpTunnelDrops::total();
    const int burst = UdpTunnelImpl::kMaxPending + 36;
    for (int i = 0; i < burst; i++) {
        a.sendTo(portOf(tunnel), text(std::string("d").append(std::to_string(i))));
    }
    ASSERT_TRUE(runUntil([&] { return heldFlows.size() == 1; }));
    run(50ms);
    EXPECT_EQ(heldFlows.size(), 1u) << "one request per flow";
    reply(heldFlows[0], grantReply(70));
    ASSERT_TRUE(runUntil([&] { return a.received.size() == static_cast<std::size_t>(burst); }));
    for (int i = 0; i < burst; i++) {
        EXPECT_EQ(a.received[i], text(std::string("d").append(std::to_string(i))));
    }
    EXPECT_EQ(UdpTunnelDrops::total(), dropped);
}

// The device said the flow is gone: the sender's next datagram makes a new one.
TEST_F(UdpTunnelFlowsTest, AFlowTheDeviceClosedIsMadeAgain)
{
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("first"));
    sendDatagram(64, Bytes{VM_UDP_TUNNEL_TYPE_FLOW_GONE});
    ASSERT_TRUE(runUntil([&] { return tunnel->impl()->flowCount() == 0; }));
    EXPECT_EQ(logger->matching("Udp tunnel flow closed, port: 64, reason: closed by the device").size(), 1u);
    roundTrip(a, portOf(tunnel), text("again"));
    EXPECT_EQ(flowRequests(), 2u);
    EXPECT_EQ(deletes(), 0u) << "the device has forgotten it already";
}

TEST_F(UdpTunnelFlowsTest, GrantsThatAreRefused)
{
    struct Case {
        DeviceReply reply;
        const char* log;
        int severity;
    };
    const uint64_t tooBig = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
    Bytes large = cbor({{"DatagramPort", 64}, {"MaxDatagramSize", 65507}, {"IdleTimeout", 30}, {"Pad", std::string(200, 'x')}});
    // 255 bytes of grant and two more: the size is checked before the bytes are decoded.
    ASSERT_EQ(large.size(), 255u);
    large.resize(257, 0);
    const Case cases[] = {
        {grantReply(63), "Invalid udp tunnel flow response", log::ERROR},
        {grantReply(tooBig), "Invalid udp tunnel flow response", log::ERROR},
        {grantReply(64, tooBig), "Invalid udp tunnel flow response", log::ERROR},
        {grantReply(64, 65507, tooBig), "Invalid udp tunnel flow response", log::ERROR},
        {{201, 60, cbor({{"DatagramPort", 64}, {"MaxDatagramSize", 65507}})}, "Invalid udp tunnel flow response",
         log::ERROR},
        {{201, 60, cbor({{"DatagramPort", -64}, {"MaxDatagramSize", 65507}, {"IdleTimeout", 30}})},
         "Invalid udp tunnel flow response", log::ERROR},
        {{201, 60, cbor(nlohmann::json::array({64, 65507, 30}))}, "Invalid udp tunnel flow response", log::ERROR},
        {{201, 0, cbor({{"DatagramPort", 64}})}, "The udp tunnel flow response is not cbor, content format 0",
         log::ERROR},
        {{201, 60, large}, "The udp tunnel flow response is too large, 257 bytes", log::ERROR},
        {{201, 60, {0xA1, 0x01}}, "Cannot parse the udp tunnel flow response as cbor", log::ERROR},
        {{404, std::nullopt, {}}, "Creating a udp tunnel flow failed with code 404", log::INFO},
        {{205, 60, grantReply(64).payload}, "Creating a udp tunnel flow failed with code 205", log::INFO},
    };
    auto tunnel = openTunnel();
    auto& a = app();
    std::size_t expectedRequests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        grantFlowsWith(c.reply);
        logger->clear();
        a.sendTo(portOf(tunnel), text("x"));
        expectedRequests++;
        ASSERT_TRUE(runUntil([&] { return !logger->matching(c.log).empty(); }));
        EXPECT_EQ(logger->matching(c.log)[0].severity, c.severity);
        EXPECT_EQ(flowRequests(), expectedRequests) << "the next datagram of the source asks again";
        EXPECT_EQ(tunnel->impl()->flowCount(), 0u);
        EXPECT_TRUE(logger->matching("Udp tunnel flow closed").empty()) << "never opened";
    }
    EXPECT_TRUE(datagrams.empty());
    EXPECT_EQ(deletes(), 0u);

    // The edges of the port's range are granted.
    for (uint64_t port : {uint64_t(64), uint64_t(std::numeric_limits<uint32_t>::max())}) {
        grantFlowsWith(grantReply(port));
        auto& b = app();
        roundTrip(b, portOf(tunnel), text("ok"));
        EXPECT_EQ(datagramsOn(port).size(), 1u);
    }
}

TEST_F(UdpTunnelFlowsTest, LateGrantIsDeletedUnlessItsPortIsInUse)
{
    auto tunnel = openTunnel();
    auto& first = app();
    roundTrip(first, portOf(tunnel), text("first")); // port 64

    // A grant with IdleTimeout 0 is always too late.
    grantFlowsWith(grantReply(80, 65507, 0));
    app().sendTo(portOf(tunnel), text("late"));
    ASSERT_TRUE(runUntil([&] { return deletes(80) == 1; }));
    EXPECT_EQ(logger->matching("Udp tunnel flow port 80 arrived after its IdleTimeout, discarding it").size(), 1u);

    // Late again, for the port the first flow listens on: not deleted.
    grantFlowsWith(grantReply(64, 65507, 0));
    app().sendTo(portOf(tunnel), text("late"));
    ASSERT_TRUE(runUntil([&] { return logger->matching("Udp tunnel flow port 64 arrived").size() == 1; }));
    run(30ms);
    EXPECT_EQ(deletes(64), 0u);

    // In time, but on the port of the first flow.
    grantFlowsWith(grantReply(64));
    app().sendTo(portOf(tunnel), text("clash"));
    ASSERT_TRUE(runUntil([&] { return !logger->matching("Cannot listen on datagram port 64").empty(); }));
    roundTrip(first, portOf(tunnel), text("still mine"));
    EXPECT_EQ(tunnel->impl()->flowCount(), 1u);
}

TEST_F(UdpTunnelFlowsTest, AFullTableReplacesTheLongestIdleFlow)
{
    auto tunnel = openTunnel();
    uint16_t port = portOf(tunnel);
    std::vector<LocalApp*> senders;
    for (int i = 0; i < 34; i++) {
        senders.push_back(&app());
    }
    for (int i = 0; i < 32; i++) {
        roundTrip(*senders[i], port, text("hi"));
    }
    // Every flow but the first is used again; none is idle for its 30 s.
    UdpTunnelIdleClock::advance(5s);
    for (int i = 1; i < 32; i++) {
        roundTrip(*senders[i], port, text("again"));
    }
    UdpTunnelIdleClock::advance(1s);
    roundTrip(*senders[32], port, text("a new sender"));
    EXPECT_EQ(flowRequests(), 33u);
    EXPECT_EQ(deletes(), 1u);
    EXPECT_EQ(deletes(64), 1u) << "the device frees its place too";
    EXPECT_EQ(logger->matching("Udp tunnel flow closed, port: 64, reason: replaced by a new flow").size(), 1u);
    EXPECT_EQ(tunnel->impl()->flowCount(), 32u);
    roundTrip(*senders[0], port, text("the first is back"));
    roundTrip(*senders[33], port, text("and one more"));
    EXPECT_EQ(tunnel->impl()->flowCount(), 32u);
}

TEST_F(UdpTunnelFlowsTest, CreatingFlowsAreNeverPruned)
{
    holdFlowRequests();
    auto tunnel = openTunnel();
    for (int i = 0; i < 33; i++) {
        app().sendTo(portOf(tunnel), text("x"));
    }
    ASSERT_TRUE(runUntil([&] { return heldFlows.size() == 32; }));
    UdpTunnelIdleClock::advance(std::chrono::hours(24));
    uint64_t full = UdpTunnelDrops::read(UdpTunnelDrops::FLOW_TABLE_FULL);
    app().sendTo(portOf(tunnel), text("x"));
    run(50ms);
    EXPECT_EQ(heldFlows.size(), 32u);
    EXPECT_EQ(UdpTunnelDrops::read(UdpTunnelDrops::FLOW_TABLE_FULL) - full, 1u) << "dropped and counted";
}

TEST_F(UdpTunnelFlowsTest, IdleFlowIsReplacedAtItsNextDatagram)
{
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("one"));
    UdpTunnelIdleClock::advance(30s);
    roundTrip(a, portOf(tunnel), text("two"));
    EXPECT_EQ(deletes(64), 1u);
    EXPECT_EQ(flowRequests(), 2u);
    ASSERT_EQ(datagramsOn(65).size(), 1u);
    EXPECT_EQ(datagramsOn(65)[0].payload, (Bytes{0x00, 't', 'w', 'o'}));

    // Just below the timeout the flow is kept.
    UdpTunnelIdleClock::advance(29s);
    roundTrip(a, portOf(tunnel), text("three"));
    EXPECT_EQ(flowRequests(), 2u);
}

TEST_F(UdpTunnelFlowsTest, IdleTimeIsNotAWrappingCount)
{
    // 2^32 ms, and 1 s less: a 32-bit millisecond count would see no time, or
    // time running backwards.
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("one"));
    UdpTunnelIdleClock::advance(std::chrono::milliseconds(uint64_t(1) << 32));
    roundTrip(a, portOf(tunnel), text("two"));
    UdpTunnelIdleClock::advance(std::chrono::milliseconds((uint64_t(1) << 32) - 1000));
    roundTrip(a, portOf(tunnel), text("three"));
    EXPECT_EQ(flowRequests(), 3u);
    EXPECT_EQ(deletes(), 2u);

    // The longest idle timeout a grant may give, about 136 years, counts in full.
    const uint64_t longest = std::numeric_limits<uint32_t>::max();
    grantFlowsWith(grantReply(200, 65507, longest));
    auto& b = app();
    roundTrip(b, portOf(tunnel), text("long"));
    UdpTunnelIdleClock::advance(std::chrono::seconds(longest - 1));
    roundTrip(b, portOf(tunnel), text("kept"));
    EXPECT_EQ(deletes(200), 0u);
    UdpTunnelIdleClock::advance(std::chrono::seconds(longest));
    b.sendTo(portOf(tunnel), text("replaced"));
    ASSERT_TRUE(runUntil([&] { return deletes(200) == 1; }));
}

TEST_F(UdpTunnelFlowsTest, IdleTimerClosesTheFlowAndActivityPostponesIt)
{
    idleTimeoutSeconds = 1;
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("one"));
    // A datagram from the device half way counts as activity.
    run(500ms);
    sendDatagram(64, Bytes{0x00, 'u', 'p'});
    ASSERT_TRUE(runUntil([&] { return a.received.size() == 2; }));
    run(700ms);
    EXPECT_EQ(deletes(64), 0u) << "postponed";
    ASSERT_TRUE(runUntil([&] { return deletes(64) == 1; }, 3s));
    EXPECT_EQ(logger->matching("Udp tunnel flow closed, port: 64, reason: idle timeout").size(), 1u);
    EXPECT_EQ(tunnel->impl()->flowCount(), 0u);
    // Nothing more is delivered on the closed flow's port.
    sendDatagram(64, Bytes{0x00, 'l', 'a', 't', 'e'});
    run(50ms);
    EXPECT_EQ(a.received.size(), 2u);
}

TEST_F(UdpTunnelFlowsTest, StopDeletesOpenFlowsAndGrantsStillToCome)
{
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("open"));
    holdFlowRequests();
    app().sendTo(portOf(tunnel), text("creating"));
    ASSERT_TRUE(runUntil([&] { return heldFlows.size() == 1; }));

    tunnel->stop();
    ASSERT_TRUE(runUntil([&] { return deletes(64) == 1; }));
    EXPECT_EQ(logger->matching("Udp tunnel flow closed, port: 64, reason: the tunnel was stopped").size(), 1u);
    EXPECT_FALSE(connection->getDatagrams()->hasReceiver(64));
    reply(heldFlows[0], grantReply(90));
    ASSERT_TRUE(runUntil([&] { return deletes(90) == 1; }));
    EXPECT_TRUE(logger->matching("port: 90").empty()) << "never opened";
}

TEST_F(UdpTunnelFlowsTest, DatagramIdsAreSharedByTheConnectionsTunnels)
{
    auto low = openTunnel("echo", 0, 1024);
    auto high = openTunnel("echo", 0, 1200);
    EXPECT_EQ(connection->getDatagrams()->maxDatagramSize(), 1212u);
    auto& a = app();
    auto& b = app();
    Bytes data = pattern(1100, 1);
    roundTrip(a, portOf(low), data);  // port 64, fragmented: id 0
    roundTrip(b, portOf(high), data); // port 65, whole
    roundTrip(b, portOf(high), pattern(1300, 2)); // fragmented: id 1
    auto onLow = datagramsOn(64);
    auto onHigh = datagramsOn(65);
    ASSERT_EQ(onLow.size(), 2u);
    ASSERT_EQ(onHigh.size(), 3u);
    EXPECT_EQ(onLow[0].payload[0], 0x01);
    EXPECT_EQ(onLow[0].payload[1], 0x00) << "id 0";
    EXPECT_EQ(onHigh[0].payload.size(), 1101u);
    EXPECT_EQ(onHigh[1].payload[1], 0x01) << "id 1";
}

TEST_F(UdpTunnelFlowsTest, LargestDatagramsFitTheDevicesReceiveBuffer)
{
    // The largest threshold on a port whose form takes eight bytes: every
    // connection datagram is at most 1435 bytes, and the UDP packet that
    // carries it, header and DTLS record included, fits 1500 bytes.
    nextPort = uint64_t(1) << 31;
    auto tunnel = openTunnel("echo", 0, UdpTunnelImpl::MAX_FRAGMENT_THRESHOLD);
    auto& a = app();
    channelPackets.clear();
    for (std::size_t size : {1423, 1424, 2846, 65507}) {
        roundTrip(a, portOf(tunnel), pattern(size, 9));
    }
    std::size_t largest = 0;
    for (auto& d : datagrams) {
        largest = std::max(largest, d.payload.size());
    }
    EXPECT_EQ(largest, 1424u) << "3 + 8 + 1424 = 1435 bytes on the connection";
    EXPECT_LE(*std::max_element(channelPackets.begin(), channelPackets.end()), 1500u);
}

TEST_F(UdpTunnelFlowsTest, DatagramIdsRunningOutCloseTheConnection)
{
    auto tunnelling = std::make_shared<Tunnelling>(io, connection, logger);
    auto impl = std::make_shared<UdpTunnelImpl>(io, tunnelling, connection, logger);
    std::optional<error_code> opened;
    impl->asyncOpen("echo", 0, [&](const error_code& ec) { opened = ec; });
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    uint16_t port = 0;
    ASSERT_EQ(impl->getLocalPort(&port), CommonError::ok);
    tunnelling->nextDatagramId() = UdpTunnelCodec::MAX_DATAGRAM_ID;
    auto& a = app();
    a.sendTo(port, pattern(3000, 1));
    ASSERT_TRUE(runUntil([&] { return connection->isStopped(); }));
    // The datagram that took the last id was still sent.
    auto sent = datagramsOn(64);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload[1], 0xFF);
    EXPECT_EQ(logger->matching("The datagramIds of the connection are used up, closing it").size(), 1u);
    impl->stop();
}

} // namespace
} // namespace velto::tunnel::testing
