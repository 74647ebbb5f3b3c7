// The rendezvous of one connection against a device played by the test: a
// CoAP responder for its resources, a UDP socket on loopback for its p2p
// socket, and a small STUN responder that reports the sender's endpoint. The
// sockets are real; the pauses between attempts run on a virtual clock that
// the test moves.
#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/test/memory_link.hpp>
#include <connection/test/virtual_link_timers.hpp>
#include <context/context.hpp>
#include <rendezvous/p2p_channel.hpp>
#include <rendezvous/rendezvous.hpp>
#include <rendezvous/rendezvous_endpoints.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <coap/velto_coap_codec.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

namespace velto::rendezvous {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Answers every Binding Request with the sender's endpoint as XOR-MAPPED-ADDRESS.
class StunResponder {
public:
    // Binds to a free loopback port and starts the receive chain. The handlers hold a plain
    // pointer to this object, so it must stay in place while they can run.
    explicit StunResponder(boost::asio::io_context& io) : socket_(io, udp::endpoint(make_address("127.0.0.1"), 0))
    {
        receive();
    }
    uint16_t port() const { return socket_.local_endpoint().port(); }
    int requests = 0;

private:
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec,
                                                                              std::size_t n) {
            if (ec) {
                // An error, such as the abort on closing, ends the chain; no further receive is
                // started.
                return;
            }
            // A STUN header is 20 bytes long, and type 0x0001 is a Binding Request. Other
            // datagrams are ignored and not counted.
            if (n >= 20 && buffer_[0] == 0 && buffer_[1] == 1) {
                requests++;
                // to_v4 throws for an IPv6 address; the socket is bound to an IPv4 one, so its
                // senders are IPv4.
                auto address = from_.address().to_v4().to_bytes();
                // The port is XORed with the upper half of the STUN magic cookie 0x2112A442: port
                // 5000 is 0x1388 and becomes 0x329A.
                uint16_t port = from_.port() ^ 0x2112;
                // A Binding success response with 12 bytes after the header: 4 for the attribute's
                // type and length, 8 for its value.
                answer_ = {0x01, 0x01, 0x00, 0x0C};
                // Bytes 4 to 19 are the cookie and the transaction id. They go back unchanged, as
                // the client matches the answer to its request by them.
                answer_.insert(answer_.end(), buffer_.begin() + 4, buffer_.begin() + 20);
                Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port),
                              uint8_t(address[0] ^ 0x21), uint8_t(address[1] ^ 0x12), uint8_t(address[2] ^ 0xA4),
                              uint8_t(address[3] ^ 0x42)};
                answer_.insert(answer_.end(), attr.begin(), attr.end());
                socket_.send_to(boost::asio::buffer(answer_), from_);
            }
            // The next receive starts only after the answer is out, because the buffer and the
            // sender's endpoint are shared by all rounds.
            receive();
        });
    }

    udp::socket socket_;
    std::array<uint8_t, 1500> buffer_{};
    udp::endpoint from_;
    Bytes answer_;
};

// A UDP socket on loopback that keeps what it receives and can answer.
class PeerSocket {
public:
    explicit PeerSocket(boost::asio::io_context& io) : socket_(io, udp::endpoint(make_address("127.0.0.1"), 0))
    {
        receive();
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void sendTo(const Bytes& data, const udp::endpoint& to) { socket_.send_to(boost::asio::buffer(data), to); }

    std::vector<Bytes> received;
    udp::endpoint lastSender;
    // Sees each datagram; may answer through sendTo.
    std::function<void(const Bytes&, const udp::endpoint&)> onReceive;

private:
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec) {
                                           // Returns before touching any member. A PeerSocket
                                           // local to a test is already destroyed when TearDown
                                           // runs the loop and this handler gets its abort.
                                           return;
                                       }
                                       Bytes data(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
                                       // Stored before the callback runs, so a callback already
                                       // sees its own datagram in the list.
                                       received.push_back(data);
                                       lastSender = from_;
                                       if (onReceive) {
                                           onReceive(data, from_);
                                       }
                                       receive();
                                   });
    }

    udp::socket socket_;
    std::array<uint8_t, 1500> buffer_{};
    udp::endpoint from_;
};

// Hands the control packets that the context routes to this connection id
// to the rendezvous, as the connection does.
class RoutedConnection : public context::ConnectionInterface {
public:
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override
    {
        // Byte 16 is the packet type: 2 is a probe answer, 3 the packet a device sends on its own.
        // The size check must come before that byte is read. The pointer is null until SetUp has
        // built the rendezvous, which happens after this connection is registered.
        if (packet.size() > 16 && packet[0] == 0xF1 && (packet[16] == 2 || packet[16] == 3) && rendezvous) {
            rendezvous->handlePacket(packet, std::move(channel));
        }
    }
    void stop() override {}
    std::shared_ptr<Rendezvous> rendezvous;
};

// Encodes the list into at most 1024 bytes. An empty list still gives an encoded empty array; an
// empty result means that the list did not fit.
Bytes endpointsPayload(const std::vector<udp::endpoint>& endpoints)
{
    std::array<uint8_t, 1024> buffer{};
    auto n = encodeEndpoints(endpoints, buffer);
    return n ? Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n)) : Bytes();
}

// The device's CoAP side: GET p2p/endpoints answered with a list, POST
// p2p/rendezvous kept and shown to `onRendezvous`.
struct DeviceCoap {
    Bytes endpoints;
    std::vector<Bytes> rendezvousPayloads;
    std::function<void(const Bytes&)> onRendezvous;

    // Gives the reply datagram, or an empty one when the device stays silent.
    Bytes answer(const Bytes& datagram)
    {
        velto_coap_message m;
        // Code 0 marks an empty CoAP message, such as a bare acknowledgment, which asks for
        // nothing.
        if (!velto_coap_decode_message(datagram.data(), datagram.size(), &m) || m.code == 0) {
            return {};
        }
        // Code 2 is POST. The payload is stored first and then shown to the callback, and the
        // request gets no reply at all.
        if (m.code == 2) {
            rendezvousPayloads.emplace_back(m.payload, m.payload + m.payloadLength);
            if (onRendezvous) {
                onRendezvous(rendezvousPayloads.back());
            }
            return {};
        }
        // Any other code is answered with the endpoint list; the path is not looked at.
        velto_coap_header h{};
        h.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
        // The content travels in the acknowledgment itself, so it needs the request's message id,
        // and the token that ties it to the request.
        h.messageId = m.messageId;
        h.tokenLength = m.tokenLength;
        std::copy(m.token, m.token + m.tokenLength, h.token);
        // 2.05 Content: the class in the upper three bits, the detail below, (2 << 5) | 5 = 0x45.
        h.code = 0x45;
        uint8_t buffer[1200];
        uint8_t* end = buffer + sizeof(buffer);
        uint8_t* p = velto_coap_encode_header(&h, buffer, end);
        // 60 is the registered CoAP content format for CBOR.
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT, 60, p, end);
        p = velto_coap_encode_payload(endpoints.data(), endpoints.size(), p, end);
        // A null position gives an empty datagram, which the link's peer function treats as no
        // reply.
        return p ? Bytes(buffer, p) : Bytes();
    }
};

class RendezvousTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context comes up first, since its UDP socket is handed to the rendezvous below.
        // Registering the connection id is what brings incoming control packets to the routed
        // connection.
        context.init();
        connectionId = util::makeRandomId();
        context.addConnection(connectionId, routed);
        link->peer = [this](const Bytes& datagram) {
            Bytes reply = device.answer(datagram);
            if (!reply.empty()) {
                coapClient->handlePacket(reply);
            }
        };
        // The device lists one reachable endpoint by default. A test that wants another list
        // replaces it before start(), as the list is read when the request arrives.
        device.endpoints = endpointsPayload({deviceSocket.endpoint()});
        // The rendezvous uses the context's own UDP socket, so probes leave from the port whose
        // incoming packets the context routes. The virtual timers keep the pauses out of real
        // time.
        rendezvous = std::make_shared<Rendezvous>(io, logger, coapClient, context.getUdpSocket(), context,
                                                  connectionId, timers);
        routed->rendezvous = rendezvous;
    }
    void TearDown() override
    {
        // Ends a pending procedure first, while the socket and the CoAP client still exist and the
        // callback can still write to the fixture. The loop then runs once more for the handlers
        // that the three stops leave behind.
        rendezvous->stop();
        context.stop();
        coapClient->stop();
        io.restart();
        io.run_for(50ms);
    }
    void start()
    {
        rendezvous->asyncRendedezvous("127.0.0.1", stun.port(),
                                      [this](const boost::system::error_code& ec, std::shared_ptr<Channel> channel) {
                                          // Counted rather than flagged, so a second completion
                                          // would show.
                                          calls++;
                                          result = ec;
                                          found = channel;
                                          if (channel) {
                                              // The id is set inside the callback, as a connection
                                              // would do. The probe sent in reply to a device
                                              // packet must carry it, so the tests expect
                                              // control(1, 7) there and channel 0 in the earlier
                                              // probes.
                                              channel->setChannelId(7);
                                          }
                                      });
    }
    // Runs the loop in slices of 20 ms until the condition holds or the limit has passed. The
    // limit is real time; the virtual clock does not move here, so no further attempt comes due
    // while waiting. The condition is checked once more at the end, so one met in the last slice
    // still counts.
    template <typename Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(20ms);
        }
        return pred();
    }
    // Builds a control packet of 17 bytes: 0xF1, the 14 bytes of the connection id, the channel id
    // at byte 15 and the type at byte 16.
    Bytes control(uint8_t type, uint8_t channelId = 0)
    {
        Bytes p;
        p.reserve(1 + connectionId.size() + 2);
        p.push_back(0xF1);
        p.insert(p.end(), connectionId.begin(), connectionId.end());
        p.push_back(channelId);
        p.push_back(type);
        return p;
    }
    udp::endpoint clientSocket() { return {make_address("127.0.0.1"), context.getUdpSocket()->getLocalPort()}; }
    // The pause until the next attempt, or nothing when no attempt is due.
    std::optional<std::chrono::milliseconds> nextPause()
    {
        auto deadline = timers->nextDeadline();
        if (!deadline) {
            return std::nullopt;
        }
        // This is the whole pause only while the virtual clock has not moved since the attempt was
        // scheduled.
        return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - timers->now());
    }
    // Moves the virtual clock to the next attempt and starts it.
    bool nextAttempt() { return timers->runNext(timers->now() + std::chrono::hours(1)); }

    // Declared first and so destroyed last: the sockets, the context and the CoAP client below all
    // refer to it.
    boost::asio::io_context io;
    std::shared_ptr<testing::VirtualLinkTimers> timers = std::make_shared<testing::VirtualLinkTimers>();
    std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
    context::Context context{io, logger};
    util::RandomId connectionId{};
    std::shared_ptr<RoutedConnection> routed = std::make_shared<RoutedConnection>();
    std::shared_ptr<coaptest::MemoryConnection> link = std::make_shared<coaptest::MemoryConnection>(io);
    std::shared_ptr<coap::CoapClient> coapClient = std::make_shared<coap::CoapClient>(io, logger, link);
    DeviceCoap device;
    StunResponder stun{io};
    PeerSocket deviceSocket{io};
    std::shared_ptr<Rendezvous> rendezvous;
    int calls = 0;
    boost::system::error_code result;
    std::shared_ptr<Channel> found;
};

TEST_F(RendezvousTest, ProbeAnswerFromTheDeviceEndpointMakesTheChannel)
{
    deviceSocket.onReceive = [this](const Bytes& probe, const udp::endpoint& from) {
        // Keeps the first 16 bytes, which hold the connection id that routes the answer back, and
        // puts type 2 where the probe had type 1.
        Bytes answer(probe.begin(), probe.begin() + 16);
        answer.push_back(2);
        deviceSocket.sendTo(answer, from);
    };
    start();
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(result) << result.message();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getType(), Channel::DIRECT);
    auto p2p = std::dynamic_pointer_cast<P2pChannel>(found);
    ASSERT_TRUE(p2p);
    // The channel holds the sender in IPv4-mapped form, so it is brought back to IPv4 before
    // comparing.
    EXPECT_EQ(unmapped(p2p->getEndpoint()), deviceSocket.endpoint());

    // The probe: 0xF1, the connection id, channel 0, type 1.
    ASSERT_FALSE(deviceSocket.received.empty());
    EXPECT_EQ(deviceSocket.received[0], control(1, 0));
    // The device was told the client's outside endpoint as STUN saw it.
    ASSERT_FALSE(device.rendezvousPayloads.empty());
    auto told = parseEndpoints(device.rendezvousPayloads[0]);
    // The list may also hold the machine's other addresses, so the endpoint is searched for and
    // not expected at a fixed place.
    EXPECT_NE(std::find(told.begin(), told.end(), clientSocket()), told.end());
    EXPECT_EQ(stun.requests, 1);
    // One report line at the end, naming both sides and the channel.
    auto reports = logger->matching("CLIENT_RENDEZVOUS");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].message.find(endpointText(deviceSocket.endpoint())), std::string::npos);
    EXPECT_NE(reports[0].message.find("\"p2pChannel\""), std::string::npos);
}

// A probe answer completes the procedure on the channel it came on, probed or
// not (a device behind a NAT that gives each destination its own port answers
// from a port it never listed); every packet must carry this connection's id,
// and everything else is dropped.
TEST_F(RendezvousTest, AnswersCountFromAnySenderWithTheConnectionId)
{
    start();
    // Waits for the first probe, so the procedure is well under way when the packets below arrive.
    // The device socket has no callback here and never answers by itself.
    ASSERT_TRUE(runUntil([&] { return !deviceSocket.received.empty(); }));
    auto socket = context.getUdpSocket();
    // Makes a channel as if a datagram had come from that endpoint; nothing is sent from there.
    auto channelFrom = [&](const udp::endpoint& ep) { return std::make_shared<P2pChannel>(io, socket, ep); };
    udp::endpoint probed = deviceSocket.endpoint();
    // Takes port 9, or 10 should the probed socket happen to have 9, so the two endpoints differ
    // in any case.
    udp::endpoint stranger(make_address("127.0.0.1"), static_cast<uint16_t>(probed.port() == 9 ? 10 : 9));
    auto otherId = [&](uint8_t type) {
        Bytes p = control(type);
        // Byte 5 lies inside the connection id, which fills bytes 1 to 14.
        p[5] ^= 0xFF;
        return p;
    };
    Bytes shortAnswer = control(2);
    shortAnswer.pop_back();

    struct Case {
        const char* name;
        Bytes packet;
        udp::endpoint from;
    };
    const Case dropped[] = {
        {"answer with another connection id", otherId(2), probed},
        {"answer from elsewhere with another connection id", otherId(2), stranger},
        {"device packet with another connection id", otherId(3), stranger},
        {"16 bytes", shortAnswer, probed},
        {"direct-candidate answer type", control(5), probed},
        {"probe type", control(1), probed},
    };
    for (const auto& c : dropped) {
        // Called directly, past the context and the routed connection: those would hold back
        // several of these packets, and the checks of the rendezvous itself would go untested.
        rendezvous->handlePacket(c.packet, channelFrom(c.from));
        // A completion may be posted rather than made inside the call, so the loop runs before the
        // count is read.
        io.restart();
        io.run_for(10ms);
        EXPECT_EQ(calls, 0) << c.name;
    }
    // An answer from an endpoint that was never probed: its channel is the path.
    auto answered = channelFrom(stranger);
    rendezvous->handlePacket(control(2), answered);
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
    // The very channel object that was passed in is handed on, not a new one for the same
    // endpoint.
    EXPECT_EQ(found, answered);
    // Later answers change nothing.
    rendezvous->handlePacket(control(2), channelFrom(probed));
    rendezvous->handlePacket(control(3), channelFrom(probed));
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(found, answered);
}

// A device whose NAT gives each destination its own port, or that lists no
// endpoints at all, is reached through the packet it sends to the client's
// endpoints: the rendezvous completes on that packet's sender at once, within
// the first attempt, and probes it once.
TEST_F(RendezvousTest, DeviceThatListsNoEndpointsIsReachedThroughItsPacket)
{
    // An empty array, not a silent device: the request for endpoints is answered, but there is
    // nothing to probe.
    device.endpoints = endpointsPayload({});
    PeerSocket unlisted{io};
    device.onRendezvous = [&](const Bytes& payload) {
        for (const auto& ep : parseEndpoints(payload)) {
            if (ep.address().is_loopback()) {
                unlisted.sendTo(control(3), ep);
            }
        }
    };
    const auto begin = timers->now();
    start();
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    ASSERT_FALSE(result) << result.message();
    auto p2p = std::dynamic_pointer_cast<P2pChannel>(found);
    ASSERT_TRUE(p2p);
    EXPECT_EQ(unmapped(p2p->getEndpoint()), unlisted.endpoint());
    // The virtual clock moves only through nextAttempt, so an unchanged time shows that the first
    // attempt was enough.
    EXPECT_EQ(timers->now(), begin) << "no pause was waited";
    EXPECT_EQ(device.rendezvousPayloads.size(), 1u);
    // The callback may run before the probe has reached the other socket, so its arrival is waited
    // for separately.
    ASSERT_TRUE(runUntil([&] { return !unlisted.received.empty(); }, 1000ms));
    EXPECT_EQ(unlisted.received, std::vector<Bytes>{control(1, 7)});
    EXPECT_TRUE(deviceSocket.received.empty()) << "nothing listed, nothing probed";

    // Done: no attempt is left to run.
    EXPECT_FALSE(nextPause());
    EXPECT_FALSE(nextAttempt());
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(device.rendezvousPayloads.size(), 1u);
    EXPECT_EQ(unlisted.received.size(), 1u);
    EXPECT_EQ(calls, 1);
    auto reports = logger->matching("CLIENT_RENDEZVOUS");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].message.find("\"deviceEndpoints\":[]"), std::string::npos) << reports[0].message;
    EXPECT_NE(reports[0].message.find(endpointText(unlisted.endpoint())), std::string::npos) << reports[0].message;
}

TEST_F(RendezvousTest, DevicePacketCompletesAtOnceAndItsSenderGetsAProbe)
{
    start();
    ASSERT_TRUE(runUntil([&] { return !deviceSocket.received.empty(); }));
    // The first attempt has already probed this endpoint, so the new probe is told apart by the
    // count.
    std::size_t probesBefore = deviceSocket.received.size();
    deviceSocket.sendTo(control(3), clientSocket());
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    EXPECT_FALSE(result);
    // One more probe to the sender, with the channel id the connection gave it.
    ASSERT_TRUE(runUntil([&] { return deviceSocket.received.size() > probesBefore; }, 1000ms));
    EXPECT_EQ(deviceSocket.received.back(), control(1, 7));
}

TEST_F(RendezvousTest, StopEndsTheProcedureOnce)
{
    start();
    // The loop has not run since start(), so nothing the procedure posted has had its turn yet.
    rendezvous->stop();
    EXPECT_EQ(calls, 1) << "a pending procedure ends inside stop";
    EXPECT_EQ(result, make_error_code(CommonError::stopped));
    io.restart();
    io.run_for(200ms);
    EXPECT_TRUE(deviceSocket.received.empty()) << "the attempts never start";
    EXPECT_TRUE(device.rendezvousPayloads.empty());

    int later = 0;
    boost::system::error_code laterResult;
    // A procedure begun after stop still gets its callback, with the same error, but through the
    // loop. A caller can thus rely on the call returning first.
    rendezvous->asyncRendedezvous("127.0.0.1", stun.port(),
                                  [&](const boost::system::error_code& ec, std::shared_ptr<Channel>) {
                                      later++;
                                      laterResult = ec;
                                  });
    EXPECT_EQ(later, 0) << "posted, not called inside";
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(laterResult, make_error_code(CommonError::stopped));
    EXPECT_EQ(calls, 1);
}

// Every attempt tells the device the client's endpoints again and probes each
// device endpoint; the device's unusable endpoints are never probed. Seven
// attempts with pauses from 500 ms doubling to 32 s, then "Timeout".
TEST_F(RendezvousTest, AttemptsRepeatWithDoublingPausesUntilTheTimeout)
{
    // Only the middle entry can be probed: the first has the unspecified address and the last has
    // port 0. Each attempt therefore adds exactly one datagram to the device's list, which the
    // counts below depend on.
    device.endpoints = endpointsPayload({udp::endpoint(make_address("0.0.0.0"), 5593), deviceSocket.endpoint(),
                                         udp::endpoint(make_address("127.0.0.1"), 0)});
    const auto begin = timers->now();
    start();
    for (std::size_t attempt = 0; attempt <= Rendezvous::kLastAttempt; attempt++) {
        SCOPED_TRACE(attempt);
        // Both the probe and the message to the device must have arrived before the clock moves
        // on, or the counts would mix two attempts.
        ASSERT_TRUE(runUntil([&] {
            return deviceSocket.received.size() > attempt && device.rendezvousPayloads.size() > attempt;
        }));
        EXPECT_EQ(deviceSocket.received.size(), attempt + 1);
        // Doubles by shifting: 500 ms after attempt 0, 1000 ms after attempt 1, up to 500 << 6 =
        // 32000 ms after attempt 6.
        EXPECT_EQ(nextPause(), std::chrono::milliseconds(Rendezvous::kBasePauseMs << attempt));
        EXPECT_TRUE(logger->matching("CLIENT_RENDEZVOUS").empty()) << "the report is written when the procedure ends";
        // In the last round this runs out the 32 s pause, which ends the procedure instead of
        // starting an eighth attempt.
        ASSERT_TRUE(nextAttempt());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, make_error_code(CommonError::timeout));
    EXPECT_FALSE(found);
    // The seven pauses add up to 500 * (2^7 - 1) = 63500 ms. The sum is exact because the clock
    // jumps from deadline to deadline.
    EXPECT_EQ(timers->now() - begin, 63500ms);
    EXPECT_FALSE(nextPause());
    // Gives a stray eighth attempt the time to show in the counts.
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(deviceSocket.received.size(), 7u);
    EXPECT_EQ(device.rendezvousPayloads.size(), 7u);
    auto reports = logger->matching("CLIENT_RENDEZVOUS");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message.find("\"p2pChannel\""), std::string::npos);
}

TEST(RendezvousEndpoints, DeviceListsAreReadStrictlyAndBounded)
{
    auto ep = [](const char* a, uint16_t p) { return udp::endpoint(make_address(a), p); };
    // Hand-made CBOR for the cases the encoder cannot write.
    const Bytes ip4 = {0x62, 'I', 'p', 0x44, 127, 0, 0, 1};
    // 0x64 opens a text of four bytes and 0x19 a 16-bit number, here 0x1388 = 5000. In the address
    // entry, 0x62 opens a two-byte text and 0x44 a string of four bytes.
    const Bytes port5000 = {0x64, 'P', 'o', 'r', 't', 0x19, 0x13, 0x88};
    auto map = [](std::initializer_list<Bytes> items) {
        // 0xBF opens a map of indefinite length and 0xFF closes it, so the helper needs no count
        // of entries.
        Bytes m = {0xBF};
        for (const auto& i : items) {
            m.insert(m.end(), i.begin(), i.end());
        }
        m.push_back(0xFF);
        return m;
    };
    auto array = [](std::initializer_list<Bytes> items) {
        // The same for arrays: 0x9F opens one of indefinite length.
        Bytes a = {0x9F};
        for (const auto& i : items) {
            a.insert(a.end(), i.begin(), i.end());
        }
        a.push_back(0xFF);
        return a;
    };
    const Bytes good = map({ip4, port5000});
    // Serves the definite-length case: 0x81 announces one element, so no closing byte follows.
    auto concat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<udp::endpoint> expected;
    };
    // Where a good map follows a skipped one, the case also shows that reading goes on after a
    // skip, unlike after an element that is not a map. Port 70000 is written as the 32-bit number
    // 0x00011170; cut to 16 bits it would pass as port 4464, so the range must be checked before
    // narrowing.
    const Case cases[] = {
        {"one endpoint", array({good}), {ep("127.0.0.1", 5000)}},
        {"definite-length array", concat(Bytes{0x81}, good), {ep("127.0.0.1", 5000)}},
        {"second element not a map ends the list", array({good, Bytes{0x01}, good}), {ep("127.0.0.1", 5000)}},
        {"five-byte Ip skipped", array({map({Bytes{0x62, 'I', 'p', 0x45, 1, 2, 3, 4, 5}, port5000}), good}),
         {ep("127.0.0.1", 5000)}},
        {"port 70000 skipped", array({map({ip4, Bytes{0x64, 'P', 'o', 'r', 't', 0x1A, 0, 1, 0x11, 0x70}}), good}),
         {ep("127.0.0.1", 5000)}},
        {"port 0 skipped", array({map({ip4, Bytes{0x64, 'P', 'o', 'r', 't', 0x00}}), good}),
         {ep("127.0.0.1", 5000)}},
        {"text port skipped", array({map({ip4, Bytes{0x64, 'P', 'o', 'r', 't', 0x61, '1'}})}), {}},
        {"unspecified address skipped", array({map({Bytes{0x62, 'I', 'p', 0x44, 0, 0, 0, 0}, port5000})}), {}},
        {"multicast address skipped", array({map({Bytes{0x62, 'I', 'p', 0x44, 224, 0, 0, 251}, port5000})}), {}},
        {"map instead of array", good, {}},
        {"truncated", Bytes{0x9F, 0xBF, 0x62, 'I'}, {}},
        {"nested too deep", Bytes{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x00}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseEndpoints(c.payload), c.expected) << c.name;
    }
    // The writer's form: indefinite array of indefinite maps, IPv6 as 16 bytes.
    std::vector<udp::endpoint> both = {ep("192.0.2.1", 5593), ep("2001:db8::1", 5593)};
    Bytes written = endpointsPayload(both);
    EXPECT_EQ(written.front(), 0x9F);
    EXPECT_EQ(written[1], 0xBF);
    EXPECT_EQ(written.back(), 0xFF);
    // Reading back what was written gives the same endpoints in the same order, for both address
    // lengths.
    EXPECT_EQ(parseEndpoints(written), both);
    std::array<uint8_t, 10> tiny{};
    // The two opening bytes and the first address with its key fill all 10 bytes, so the first
    // port no longer fits and nothing is returned.
    EXPECT_FALSE(encodeEndpoints(both, tiny));
    EXPECT_EQ(endpointText(both[1]), "[2001:db8::1]:5593");
}

} // namespace
} // namespace velto::rendezvous
