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

// A sender whose flow is being made waits alone: another sender's flow goes
// on meanwhile, and of a burst larger than what a flow being made may keep,
// what fits comes back in order once the grant arrives and the rest is
// dropped and counted (not held in front of the other senders).
TEST_F(UdpTunnelFlowsTest, AFlowBeingMadeHoldsUpOnlyItsOwnSender)
{
    auto tunnel = openTunnel();
    const uint16_t port = portOf(tunnel);
    auto& b = app();
    roundTrip(b, port, text("b is open"));
    holdFlowRequests();
    auto& a = app();
    const int burst = UdpTunnelImpl::kMaxPending + 36;
    for (int i = 0; i < burst; i++) {
        a.sendTo(port, text(std::string("d").append(std::to_string(i))));
    }
    ASSERT_TRUE(runUntil([&] { return heldFlows.size() == 1; }));
    for (int i = 0; i < 5; i++) {
        roundTrip(b, port, text("b " + std::to_string(i)));
    }
    EXPECT_EQ(heldFlows.size(), 1u) << "one request per flow";
    EXPECT_TRUE(a.received.empty());
    reply(heldFlows[0], grantReply(70));
    ASSERT_TRUE(runUntil([&] { return a.received.size() == UdpTunnelImpl::kMaxPending; }));
    run(50ms);
    ASSERT_EQ(a.received.size(), UdpTunnelImpl::kMaxPending);
    for (std::size_t i = 0; i < a.received.size(); i++) {
        EXPECT_EQ(a.received[i], text(std::string("d").append(std::to_string(i))));
    }
    const auto& drops = tunnel->impl()->drops();
    EXPECT_EQ(drops.read(UdpTunnelDrops::PENDING_FULL), 36u);
    EXPECT_EQ(drops.total(), 36u);
    EXPECT_EQ(logger->matching("Udp tunnel datagrams dropped so far: 1 (flow being made, queue full: 1)").size(), 1u)
        << "the first drop is told at once, the rest at most once a second";
    EXPECT_TRUE(runUntil(
        [&] { return !logger->matching("dropped so far: 36 (flow being made, queue full: 36)").empty(); }, 3s))
        << "the rest of the burst is told once the second is up";
    EXPECT_EQ(logger->matching("dropped so far").size(), 2u);
}

// Datagrams of open flows that find the connection's send slots taken wait
// in their own flow: nothing is lost, each flow keeps its order, the flows
// go in turns rather than one after the other, and a flow that has more
// waiting than it may keep leaves the rest in the local socket meanwhile.
TEST_F(UdpTunnelFlowsTest, DatagramsThatFindNoSlotWaitInTheirFlowAndGoInTurns)
{
    auto tunnel = openTunnel();
    const uint16_t port = portOf(tunnel);
    auto& a = app();
    auto& b = app();
    roundTrip(a, port, text("a")); // port 64
    roundTrip(b, port, text("b")); // port 65
    echoDatagrams = false;
    channel->holdCompletions = true;
    // The device's datagrams, by flow; each time the test lets the sends in
    // flight complete, the next ones go.
    auto carry = [&](std::size_t total) {
        ASSERT_TRUE(runUntil([&] { return datagrams.size() >= std::min(total, connection::Datagrams::kMaxInFlight); }));
        run(20ms);
        while (datagrams.size() < total) {
            const std::size_t before = datagrams.size();
            EXPECT_EQ(channel->held.size(), connection::Datagrams::kMaxInFlight) << "sends wait for slots only";
            channel->releaseHeld();
            ASSERT_TRUE(runUntil([&] { return datagrams.size() > before; })) << "stuck at " << before;
            run(5ms);
        }
        channel->releaseHeld();
        run(20ms);
        EXPECT_EQ(datagrams.size(), total) << "nothing more";
    };
    // Each flow's datagrams in order; `order` gets the flow of each in turn.
    std::vector<uint64_t> order;
    auto check = [&](int fromA, int fromB, const std::string& tag) {
        std::vector<Bytes> onA, onB;
        order.clear();
        for (auto& d : datagrams) {
            (d.id == 64 ? onA : onB).emplace_back(d.payload.begin() + 1, d.payload.end());
            order.push_back(d.id);
        }
        ASSERT_EQ(onA.size(), static_cast<std::size_t>(fromA));
        ASSERT_EQ(onB.size(), static_cast<std::size_t>(fromB));
        for (int i = 0; i < fromA; i++) {
            EXPECT_EQ(onA[i], text(tag + "a" + std::to_string(i)));
        }
        for (int i = 0; i < fromB; i++) {
            EXPECT_EQ(onB[i], text(tag + "b" + std::to_string(i)));
        }
    };

    // Read before any slot frees up: then both flows go in turns.
    datagrams.clear();
    for (int i = 0; i < 40; i++) {
        a.sendTo(port, text("1a" + std::to_string(i)));
    }
    for (int i = 0; i < 8; i++) {
        b.sendTo(port, text("1b" + std::to_string(i)));
    }
    carry(48);
    check(40, 8, "1");
    ASSERT_EQ(order.size(), 48u);
    const std::vector<uint64_t> turns(order.begin() + 16, order.begin() + 32);
    EXPECT_EQ(std::count(turns.begin(), turns.end(), 65u), 8) << "b's eight in the first round of turns";

    // More than a flow may keep: the rest stays in the socket, none is lost.
    datagrams.clear();
    const int many = UdpTunnelImpl::kMaxPending + 40;
    for (int i = 0; i < many; i++) {
        a.sendTo(port, text("2a" + std::to_string(i)));
    }
    b.sendTo(port, text("2b0"));
    carry(many + 1);
    check(many, 1, "2");
    EXPECT_EQ(tunnel->impl()->drops().total(), 0u);
}

// The drop counts a tunnel tells are its own; the process keeps the sum.
TEST_F(UdpTunnelFlowsTest, EachTunnelTellsItsOwnDrops)
{
    peerMaxDatagramSize = 100;
    auto first = openTunnel();
    auto second = openTunnel();
    const uint64_t before = UdpTunnelDrops::read(UdpTunnelDrops::TOO_LARGE);
    auto& a = app();
    roundTrip(a, portOf(first), text("fits"));
    a.sendTo(portOf(first), pattern(101, 1));
    a.sendTo(portOf(first), pattern(102, 1));
    ASSERT_TRUE(runUntil([&] { return first->impl()->drops().total() == 2; }));
    auto& b = app();
    roundTrip(b, portOf(second), text("fits"));
    b.sendTo(portOf(second), pattern(103, 1));
    ASSERT_TRUE(runUntil([&] { return second->impl()->drops().total() == 1; }));
    EXPECT_EQ(first->impl()->drops().total(), 2u);
    EXPECT_EQ(UdpTunnelDrops::read(UdpTunnelDrops::TOO_LARGE) - before, 3u);
    EXPECT_EQ(logger->matching("Udp tunnel datagrams dropped so far: 1 (too large for the flow: 1)").size(), 2u)
        << "each tunnel's first drop, told by itself";
    EXPECT_TRUE(logger->matching("dropped so far: 3").empty());
    auto warning = logger->matching("Dropped a datagram of 101 bytes from the local sender");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_NE(warning[0].message.find("takes at most 100 bytes"), std::string::npos);
    EXPECT_NE(warning[0].message.find("tunnel_device --max-datagram-size"), std::string::npos) << "what fixes it";
}

// The device's datagrams on a port without a flow are counted as "no flow";
// its notice that a flow is gone is no loss.
TEST_F(UdpTunnelFlowsTest, DatagramsOnAPortWithoutAFlowCountAsNoFlow)
{
    auto tunnel = openTunnel();
    auto& a = app();
    roundTrip(a, portOf(tunnel), text("open"));
    const uint64_t before = UdpTunnelDrops::read(UdpTunnelDrops::NO_FLOW);
    sendDatagram(99, Bytes{0x00, 'x'});
    sendDatagram(99, Bytes{0x01, 0x00, 0x00, 0x02, 'y'});
    sendDatagram(98, Bytes{VM_UDP_TUNNEL_TYPE_FLOW_GONE});
    sendDatagram(64, Bytes{0x00, 'z'});
    ASSERT_TRUE(runUntil([&] { return a.received.size() == 2; }));
    EXPECT_EQ(UdpTunnelDrops::read(UdpTunnelDrops::NO_FLOW) - before, 2u);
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
