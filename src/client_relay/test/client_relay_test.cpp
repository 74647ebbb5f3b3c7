// The relay channel against the test relay on 127.0.0.1, with a UDP socket of
// the test standing in for the device behind the relay node.

#include <client_relay/client_relay.hpp>
#include <client_relay/relay_error.hpp>
#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/key_material.hpp>
#include <test_relay.hpp>
#include <util/common_error.hpp>
#include <util/test/run_io_until.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using ErrorCode = boost::system::error_code;
using Bytes = std::vector<uint8_t>;

// Entry i of both vectors belongs to the same handlePacket call. The stored shared pointers keep a
// channel alive until the fixture is destroyed, even after the test drops its own reference.
class RecordingDispatcher : public context::PacketDispatcher {
public:
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override
    {
        channels.push_back(channel);
        // The span is only a view of the caller's bytes, so they are copied to stay valid after
        // the call returns.
        packets.emplace_back(packet.begin(), packet.end());
    }
    std::vector<std::shared_ptr<Channel>> channels;
    std::vector<Bytes> packets;
};

class ClientRelayTest : public ::testing::Test {
protected:
    // Runs the I/O context until the condition holds; false after the limit.
    template <typename F>
    bool runUntil(F condition, std::chrono::milliseconds limit = 5s)
    {
        return testing::runIoUntil(io, condition, limit);
    }

    testing::TestRelayConfig relayConfig()
    {
        testing::TestRelayConfig config;
        // The device socket is bound when the fixture is built, so its endpoint already holds the
        // port that the system picked.
        config.device = device.local_endpoint();
        return config;
    }

    // Gives a set of options that the test relay accepts; a test then changes the one field it is
    // about.
    ClientRelayOptions options(testing::TestRelay& relay)
    {
        ClientRelayOptions o;
        for (std::size_t i = 0; i < o.connectionId.size(); ++i) {
            // Gives the 14 bytes 0xA0, 0xA1 up to 0xAD, all different, so a shifted or shortened
            // id shows up in a comparison.
            o.connectionId[i] = static_cast<uint8_t>(0xA0 + i);
        }
        o.host = "127.0.0.1";
        o.port = relay.port();
        // The first entry matches no relay, so a connection succeeds only if the whole set is
        // searched.
        o.relayFingerprints = {"00", relay.fingerprint()};
        o.privateKey = key;
        o.certificate = createSelfSignedCertificate(key).value_or("");
        // The relay compares this with the relayToken of its config and answers 403 with error
        // code 6 when they differ.
        o.relayToken = "test-relay-token";
        o.productId = "pr-test";
        o.deviceId = "de-test";
        o.onWaitingForAttach = [this] { ++waitingForAttach; };
        return o;
    }

    // The channel gets a plain pointer to the fixture's dispatcher, which outlives the channels
    // that a test body holds.
    std::shared_ptr<ClientRelay> makeRelay(ClientRelayOptions o)
    {
        return std::make_shared<ClientRelay>(io, nullptr, std::move(o), &dispatcher);
    }

    // Starts the connect and runs the I/O context until the handler has stored its result. If the
    // handler does not run in time, the test fails here and the caller gets a timeout, which
    // matches none of the expected results.
    ErrorCode connect(const std::shared_ptr<ClientRelay>& relay)
    {
        std::optional<ErrorCode> result;
        relay->asyncConnect([&](const ErrorCode& ec) { result = ec; });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return result.value_or(CommonError::timeout);
    }

    // Builds 20 bytes: 0xF0, the 14 bytes of the connection id, one more byte and a four-byte body
    // ending in the tag. The relay routes by the first 15 bytes and drops packets shorter than 16;
    // the tag tells two packets of one test apart.
    Bytes connectionPacket(const ClientRelayOptions& o, uint8_t tag)
    {
        Bytes packet{0xF0};
        packet.insert(packet.end(), o.connectionId.begin(), o.connectionId.end());
        packet.push_back(1);
        packet.insert(packet.end(), {22, 0xFE, 0xFD, tag});
        return packet;
    }

    // Declared first so that it is destroyed last, after the device socket that uses it.
    boost::asio::io_context io;
    udp::socket device{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    RecordingDispatcher dispatcher;
    std::string key = createPrivateKey();
    int waitingForAttach = 0;
};

TEST_F(ClientRelayTest, RegistersThenCarriesConnectionPacketsBothWays)
{
    testing::TestRelay relay(relayConfig());
    ClientRelayOptions o = options(relay);
    auto channel = makeRelay(o);
    EXPECT_EQ(channel->getType(), Channel::RELAY);
    EXPECT_EQ(channel->getName(), "ClientRelayChannel");
    ASSERT_EQ(connect(channel), RelayError::ok);

    // The registration is an indefinite-length CBOR map with five entries in order.
    auto stats = relay.stats();
    ASSERT_EQ(stats.registrationPayloads.size(), 1u);
    // In CBOR the high bits of a head byte give the type and the low bits the length: 0x6A is a
    // text of 10 bytes, 0x50 a byte string of 16, the length of "test-relay-token". 0xBF opens the
    // map without a count.
    Bytes expected{0xBF, 0x6A, 'R', 'e', 'l', 'a', 'y', 'T', 'o', 'k', 'e', 'n', 0x50};
    expected.insert(expected.end(), o.relayToken.begin(), o.relayToken.end());
    // The connection id travels as a byte string, 0x4E for 14 bytes, while the product and device
    // ids below are texts, 0x67 for 7 characters.
    expected.insert(expected.end(), {0x6C, 'C', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', 'I', 'd', 0x4E});
    expected.insert(expected.end(), o.connectionId.begin(), o.connectionId.end());
    expected.insert(expected.end(), {0x69, 'P', 'r', 'o', 'd', 'u', 'c', 't', 'I', 'd', 0x67});
    expected.insert(expected.end(), o.productId.begin(), o.productId.end());
    expected.insert(expected.end(), {0x68, 'D', 'e', 'v', 'i', 'c', 'e', 'I', 'd', 0x67});
    expected.insert(expected.end(), o.deviceId.begin(), o.deviceId.end());
    expected.insert(expected.end(), {0x6C, 'V', 'e', 'l', 't', 'o', 'V', 'e', 'r', 's', 'i', 'o', 'n'});
    const std::string version = util::getVersion();
    // The expected bytes below have room for a single length byte, which ends at 255.
    ASSERT_LT(version.size(), 256u);
    // CBOR keeps lengths up to 23 in the head byte, so 5 characters give 0x65. From 24 on, the
    // head is 0x78 and the length follows in a byte of its own.
    if (version.size() < 24) {
        expected.push_back(static_cast<uint8_t>(0x60 + version.size()));
    } else {
        expected.insert(expected.end(), {0x78, static_cast<uint8_t>(version.size())});
    }
    expected.insert(expected.end(), version.begin(), version.end());
    // The break byte closes the map that 0xBF opened.
    expected.push_back(0xFF);
    EXPECT_EQ(stats.registrationPayloads[0], expected);
    // Without ignoreDeviceNotAttached the channel registers at once and never asks whether the
    // device is attached.
    EXPECT_EQ(stats.attachRequests, 0);

    // Client to device: the packet arrives unchanged.
    Bytes out = connectionPacket(o, 1);
    std::optional<ErrorCode> sent;
    channel->asyncSend(out, [&](const ErrorCode& ec) { sent = ec; });
    std::array<uint8_t, 1500> buffer{};
    udp::endpoint relaySide;
    std::optional<std::size_t> received;
    // Starting to receive after the send loses nothing, since the bound socket queues datagrams. A
    // receive error is stored as 0 bytes, which ends the wait and fails the comparison instead of
    // running into the time limit.
    device.async_receive_from(boost::asio::buffer(buffer), relaySide,
                              [&](const ErrorCode& ec, std::size_t n) { received = ec ? 0 : n; });
    ASSERT_TRUE(runUntil([&] { return received.has_value() && sent.has_value(); }));
    EXPECT_FALSE(*sent);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*received)), out);

    // Device to client: the relay node routes by connection id to this channel.
    Bytes back = connectionPacket(o, 2);
    // relaySide was filled by the receive above. The relay knows the device by its address, so the
    // answer has to leave from the same device socket.
    device.send_to(boost::asio::buffer(back), relaySide);
    ASSERT_TRUE(runUntil([&] { return !dispatcher.packets.empty(); }));
    EXPECT_EQ(dispatcher.packets[0], back);
    EXPECT_EQ(dispatcher.channels[0].get(), channel.get());

    // A packet for another connection id reaches nobody.
    Bytes stranger = back;
    // Byte 1 is the first byte of the connection id: 0xA0 becomes 0x5F, which no session has
    // registered.
    stranger[1] ^= 0xFF;
    device.send_to(boost::asio::buffer(stranger), relaySide);
    // The valid packet goes out after the stranger and the relay handles datagrams one by one, so
    // its arrival shows that the stranger has already had its turn.
    device.send_to(boost::asio::buffer(back), relaySide);
    ASSERT_TRUE(runUntil([&] { return dispatcher.packets.size() >= 2; }));
    // The condition never holds, so the context runs for the full 50 ms and a packet passed on
    // late would still be counted.
    runUntil([] { return false; }, 50ms);
    EXPECT_EQ(dispatcher.packets.size(), 2u);

    channel->stop();
}

TEST_F(ClientRelayTest, RelayNodeWithAnUnknownFingerprintGetsNoRequest)
{
    testing::TestRelay relay(relayConfig());
    std::string upper = relay.fingerprint();
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // No fingerprint, an empty one, the right one in upper case and the right one without its
    // first digit: the match has to be exact, and an empty entry must not accept every relay node.
    const std::vector<std::set<std::string>> refused = {{}, {""}, {upper}, {relay.fingerprint().substr(1)}};
    for (const auto& set : refused) {
        ClientRelayOptions o = options(relay);
        o.relayFingerprints = set;
        auto channel = makeRelay(o);
        EXPECT_EQ(connect(channel), RelayError::wrong_relay_fingerprint);
        std::optional<ErrorCode> sent;
        Bytes packet = connectionPacket(o, 1);
        channel->asyncSend(packet, [&](const ErrorCode& ec) { sent = ec; });
        // The I/O context is not run between the send and this check, so a refused channel has to
        // call the handler from within asyncSend.
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, DtlsError::invalid_state);
    }
    // Gives a request sent in spite of the refusal time to reach the relay before the counters are
    // read.
    runUntil([] { return false; }, 100ms);
    auto stats = relay.stats();
    // One finished handshake for each set shows that the refusal comes from the fingerprint check
    // and not from a handshake that failed earlier.
    EXPECT_EQ(stats.handshakes, static_cast<int>(refused.size()));
    EXPECT_EQ(stats.registrations + stats.attachRequests + stats.otherRecords + stats.keepAliveRequests, 0);
}

TEST_F(ClientRelayTest, RegistrationRefusalsMapToRelayErrors)
{
    struct Case {
        const char* name;
        std::string token;
        int status;
        int errorCode;
        RelayError::Code expected;
    };
    // In the first row the configured status is 201, but the relay checks the token first and
    // answers code 6. In the others the token fits, and the code in the error body picks the
    // result: 2 has an error of its own, while 9 and 77 both end as bad_request.
    const Case cases[] = {
        {"token rejected", "another-token", 201, 0, RelayError::token_rejected},
        {"device not attached", "test-relay-token", 404, 2, RelayError::device_not_attached},
        {"other refusal", "test-relay-token", 400, 9, RelayError::bad_request},
        {"unknown code", "test-relay-token", 500, 77, RelayError::bad_request},
    };
    for (const auto& c : cases) {
        testing::TestRelayConfig config = relayConfig();
        config.registrationStatus = c.status;
        config.registrationErrorCode = c.errorCode;
        testing::TestRelay relay(config);
        ClientRelayOptions o = options(relay);
        o.relayToken = c.token;
        EXPECT_EQ(connect(makeRelay(o)), c.expected) << c.name;
        // A refused registration must not be repeated by the channel.
        EXPECT_EQ(relay.stats().registrations, 1) << c.name;
    }
}

TEST_F(ClientRelayTest, WaitsForTheDeviceToAttachBeforeRegistering)
{
    testing::TestRelayConfig config = relayConfig();
    // The relay sends the first entry as the reply and the other three as notifications. Three
    // times false gives three calls of onWaitingForAttach, and the final true lets the channel
    // register.
    config.attachAnswers = {{{"Attached", false}}, {{"Attached", false}}, {{"Attached", false}}, {{"Attached", true}}};
    testing::TestRelay relay(config);
    ClientRelayOptions o = options(relay);
    o.ignoreDeviceNotAttached = true;
    auto channel = makeRelay(o);
    ASSERT_EQ(connect(channel), RelayError::ok);
    EXPECT_EQ(waitingForAttach, 3);
    // The observation is cancelled once the device is there.
    EXPECT_TRUE(relay.waitFor([](const testing::TestRelayStats& s) { return s.attachDeregistrations == 1; }));
    auto stats = relay.stats();
    // Only registrations and new observations are entered in requestOrder, so the cancelled
    // observation does not appear here.
    EXPECT_EQ(stats.requestOrder, (std::vector<std::string>{"attach", "register"}));
    ASSERT_EQ(stats.attachPayloads.size(), 1u);
    // Same map as the registration, without the connection id.
    nlohmann::json attach = nlohmann::json::from_cbor(stats.attachPayloads[0]);
    // The five entries of the registration less ConnectionId leave RelayToken, ProductId, DeviceId
    // and VeltoVersion.
    EXPECT_EQ(attach.size(), 4u);
    EXPECT_FALSE(attach.contains("ConnectionId"));
    EXPECT_EQ(attach["DeviceId"], "de-test");
    channel->stop();
}

TEST_F(ClientRelayTest, DeviceAttachedAnswersThatEndTheWait)
{
    struct Case {
        const char* name;
        nlohmann::json answer;
        int status;
        int errorCode;
        ErrorCode expected;
    };
    // With a status other than 205 the relay sends the error body and leaves the answer out, so
    // the Attached flag of the last two rows never reaches the channel.
    const Case cases[] = {
        {"attached elsewhere", {{"Attached", true}, {"InCurrentRegion", false}}, 205, 0,
         RelayError::device_not_in_current_region},
        {"no attached flag", {{"Attach", true}}, 205, 0, RelayError::invalid_json_response},
        {"attached is not a boolean", {{"Attached", 1}}, 205, 0, RelayError::invalid_json_response},
        // Code 2 means "not attached" only for the registration.
        {"refused with code 2", {{"Attached", true}}, 404, 2, RelayError::bad_request},
        {"token rejected", {{"Attached", true}}, 403, 6, RelayError::token_rejected},
    };
    for (const auto& c : cases) {
        testing::TestRelayConfig config = relayConfig();
        // With one answer no notification follows, so the channel has to finish on the first
        // reply.
        config.attachAnswers = {c.answer};
        config.attachStatus = c.status;
        config.attachErrorCode = c.errorCode;
        config.answerDeregistrations = false;
        testing::TestRelay relay(config);
        ClientRelayOptions o = options(relay);
        o.ignoreDeviceNotAttached = true;
        std::weak_ptr<ClientRelay> watched;
        {
            // The inner scope ends the test's only owning reference. The I/O context is not run
            // again before the check of the weak pointer, so no later handler gets a chance to
            // release the channel.
            auto channel = makeRelay(o);
            watched = channel;
            EXPECT_EQ(connect(channel), c.expected) << c.name;
        }
        // A deregistration of the observation stays unanswered; it must not
        // keep the dropped channel and its connection alive.
        EXPECT_TRUE(watched.expired()) << c.name;
        EXPECT_EQ(relay.stats().registrations, 0) << c.name;
    }
}

TEST_F(ClientRelayTest, KeepAliveOfTheRegistrationAnswerAppliesOnlyWithoutTheLoadBalancers)
{
    testing::TestRelayConfig config = relayConfig();
    // Short enough for a silent relay to be noticed within the 3 seconds allowed below.
    config.registrationReply = nlohmann::json{{"KeepAlive", {{"Interval", 100}, {"RetryInterval", 100}, {"MaxRetries", 1}}}};
    testing::TestRelay relay(config);

    auto fromReply = makeRelay(options(relay));
    ClientRelayOptions withSettings = options(relay);
    // These values are set in the options, so they must win over the much shorter ones of the
    // registration answer.
    withSettings.keepAlive = KeepAliveSettings{30000, 2000, 15};
    auto fromLoadBalancer = makeRelay(withSettings);
    ASSERT_EQ(connect(fromReply), RelayError::ok);
    ASSERT_EQ(connect(fromLoadBalancer), RelayError::ok);

    // The relay node falls silent: only the short keep-alive of the answer notices.
    relay.setSilent(true);
    // Sends one packet and returns what the handler reports, or a timeout if it is not called in
    // time.
    auto sendResult = [&](const std::shared_ptr<ClientRelay>& channel) {
        std::optional<ErrorCode> result;
        Bytes packet = connectionPacket(withSettings, 1);
        channel->asyncSend(packet, [&](const ErrorCode& ec) { result = ec; });
        runUntil([&] { return result.has_value(); });
        return result.value_or(CommonError::timeout);
    };
    // The moment at which the keep-alive gives up is not known exactly, so a packet is sent again
    // and again until the channel refuses it.
    EXPECT_TRUE(runUntil([&] { return sendResult(fromReply) == DtlsError::invalid_state; }, 3s));
    // Both channels saw the same silence, but an interval of 30000 has not run out yet, so this
    // one still takes packets.
    EXPECT_FALSE(sendResult(fromLoadBalancer));
    fromReply->stop();
    fromLoadBalancer->stop();
}

} // namespace
} // namespace velto
