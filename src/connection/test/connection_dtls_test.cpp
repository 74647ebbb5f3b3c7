/*
 * Tests ConnectionDtls, the link that joins several channels, one DTLS engine and a connection.
 * Packets from a FakeDevice enter through handlePacket; what the link sends is stored in each
 * FakeChannel, and its data and events end up in a FakeConnection. The tests follow a link through
 * its life: spreading the hello over the channels, choosing the active one, switching roles,
 * keep-alive, and the ways to close. Everything runs on the fixture's io_context, so checks made
 * without running the loop show what happens inside a call.
 */
#include "link_fakes.hpp"

#include <connection/connection_dtls.hpp>
#include <connection/connection_error.hpp>
#include <dtls_openssl/dtls_error.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeChannel;
using testing::FakeConnection;
using testing::FakeDevice;
using testing::runFor;
using testing::runUntil;

// The callers' literals start with the byte 0x45. The space after the escape matters: a hex escape
// takes in every hex digit that follows it.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

class ConnectionDtlsTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    // makeLink runs while the fixture is being constructed and uses io and logger, so those
    // members and connection must be declared first.
    std::shared_ptr<ConnectionDtls> link = makeLink(connection);
    FakeDevice device{io, logger};

    void SetUp() override { device.connectTo(link); }
    // The link is stopped first, then the loop runs briefly so that pending handlers finish while
    // the members exist. A test must therefore leave link non-null.
    void TearDown() override
    {
        link->stop();
        runFor(io, 10ms);
    }

    std::shared_ptr<ConnectionDtls> makeLink(const std::shared_ptr<FakeConnection>& c)
    {
        auto l = std::make_shared<ConnectionDtls>(io, logger, testing::testConnectionId(), c);
        EXPECT_EQ(l->setCertificate(testing::clientKeys().certificate), DtlsError::ok);
        EXPECT_EQ(l->setPrivateKey(testing::clientKeys().key), DtlsError::ok);
        // The values are interval, retryInterval and maxRetries. With so long an interval,
        // keep-alive requests do not disturb tests that count datagrams; tests about keep-alive
        // set their own values.
        l->setKeepAliveSettings(KeepAliveSettings{30000, 2000, 15});
        return l;
    }
    // A channel that is not attached to the device still records what is sent on it, but nobody
    // answers there.
    std::shared_ptr<FakeChannel> channel(uint8_t id, bool toDevice)
    {
        auto c = std::make_shared<FakeChannel>(io, id, "chan" + std::to_string(id));
        if (toDevice) {
            device.attach(c);
        }
        return c;
    }
    // Exactly one: a second CONNECTED event would make this false again.
    bool connected() const { return connection->count(ConnectionEvent::CONNECTED) == 1; }
    int live(const std::string& name) { return logger->getLiveObjects()[name]; }
};

TEST_F(ConnectionDtlsTest, RecordsGoOnEveryChannelUntilOneAnswers)
{
    // Only b leads to the device, so the answer can come on b alone.
    auto a = channel(1, false), b = channel(2, true), c = channel(3, false);
    for (auto& ch : {a, b, c}) {
        link->addChannel(ch);
    }
    EXPECT_TRUE(a->sent.empty()) << "nothing before connect";
    ASSERT_EQ(link->connect(), CommonError::ok);

    // One ClientHello on every channel, one channel after another, each copy
    // carrying its channel's id.
    EXPECT_EQ(a->sent.size() + b->sent.size() + c->sent.size(), 1u) << "the sends are serialised";
    ASSERT_TRUE(runUntil(io, [&] { return !a->sent.empty() && !b->sent.empty() && !c->sent.empty(); }));
    // b is left out because the device may have answered there already, which would put later
    // handshake records on it.
    for (auto& ch : {a, c}) {
        EXPECT_EQ(ch->sent.size(), 1u) << ch->getName();
    }
    for (auto& ch : {a, b, c}) {
        const Bytes& p = ch->sent[0];
        EXPECT_EQ(p[0], 0xF0);
        auto id = testing::testConnectionId();
        // The header is 0xF0, the connection id in bytes 1 to 14 and the channel id in byte 15, 16
        // bytes in all.
        EXPECT_TRUE(std::equal(id.begin(), id.end(), p.begin() + 1));
        EXPECT_EQ(p[15], ch->getChannelId());
        // 22 is the DTLS content type for handshake records, and the 1 at offset 29 is the
        // ClientHello type.
        EXPECT_EQ(p[16], 22);
        EXPECT_EQ(p[29], 1);
        // Behind the header the copies are identical: it is one ClientHello sent three times, not
        // three handshakes.
        EXPECT_TRUE(std::equal(p.begin() + 16, p.end(), a->sent[0].begin() + 16, a->sent[0].end()));
    }

    ASSERT_TRUE(runUntil(io, [&] { return connected() && device.connected; }));
    EXPECT_EQ(link->getActiveChannel(), b);
    EXPECT_EQ(connection->count(ConnectionEvent::CHANNEL_CHANGED), 0) << "the first active channel raises nothing";
    EXPECT_EQ(a->sent.size(), 1u) << "after the answer records leave on the answering channel only";
    EXPECT_EQ(c->sent.size(), 1u);
    // b also carried the client's later flight, which a and c did not get.
    EXPECT_GT(b->sent.size(), 1u);
    EXPECT_EQ(link->getDeviceFingerprint(), testing::deviceKeys().fingerprint());
    EXPECT_EQ(device.peerFingerprint(), testing::clientKeys().fingerprint());
    EXPECT_EQ(device.alpn(), "v5");
    EXPECT_EQ(link->getError(), ConnectionError::no_value);

    // Application data both ways.
    boost::system::error_code sendResult = CommonError::not_connected;
    link->asyncSend(text("\x45 to device"), [&](const boost::system::error_code& ec) { sendResult = ec; });
    device.send(text("\x45 to client"), b);
    ASSERT_TRUE(runUntil(io, [&] { return !device.received.empty() && !connection->data.empty(); }));
    EXPECT_FALSE(sendResult);
    EXPECT_EQ(device.received[0], text("\x45 to device"));
    EXPECT_EQ(connection->data[0], text("\x45 to client"));
    EXPECT_EQ(a->sent.size(), 1u);
}

TEST_F(ConnectionDtlsTest, FirstChannelAddedAfterConnectStartsTheHandshake)
{
    EXPECT_TRUE(link->isChannelsEmpty());
    // Connecting without channels is accepted; the hello waits for the first channel.
    EXPECT_EQ(link->connect(), CommonError::ok);
    auto a = channel(1, false), b = channel(2, true);
    link->addChannel(a);
    EXPECT_EQ(a->sent.size(), 1u);
    link->addChannel(b);
    // Adding a channel that is already there must not send the hello again.
    link->addChannel(a);
    EXPECT_TRUE(b->sent.empty()) << "a second channel does not start a second connect";
    EXPECT_EQ(a->sent.size(), 1u);
    EXPECT_FALSE(link->isChannelsEmpty());
}

TEST_F(ConnectionDtlsTest, ClientHelloFromTheDeviceSwitchesToTheServerRole)
{
    // This device opens the handshake itself, so both ends begin as clients.
    FakeDevice clientDevice(io, logger, 0);
    clientDevice.connectTo(link);
    // Otherwise the device could react to the link's own hello, and the switch of roles would not
    // be tested.
    clientDevice.ignoreClientHellos = true;
    auto a = channel(1, false);
    auto b = std::make_shared<FakeChannel>(io, 2, "chan2");
    clientDevice.attach(b);
    link->addChannel(a);
    link->addChannel(b);
    ASSERT_EQ(link->connect(), CommonError::ok);
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 1);

    // This ClientHello reaches a link whose client engine is waiting for an answer. The link must
    // replace that engine with a server one and make b active.
    clientDevice.startHandshake(b);
    ASSERT_TRUE(runUntil(io, [&] { return connected() && clientDevice.connected; }));
    EXPECT_FALSE(logger->matching("Got Client Hello. Switching to server mode").empty());
    EXPECT_EQ(link->getActiveChannel(), b);
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 0) << "the replaced client engine raises nothing";
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 0) << "the client engine is gone, so it cannot retransmit";
    EXPECT_EQ(live("velto::ConnectionDtlsSrv"), 1);
    // The one datagram is the first hello; the server engine's records go to b only.
    EXPECT_EQ(a->sent.size(), 1u);
    EXPECT_EQ(link->getDeviceFingerprint(), testing::deviceKeys().fingerprint());
    EXPECT_EQ(clientDevice.peerFingerprint(), testing::clientKeys().fingerprint());
    EXPECT_EQ(clientDevice.alpn(), "v5");

    link->asyncSend(text("\x45 hello"), [](const boost::system::error_code&) {});
    ASSERT_TRUE(runUntil(io, [&] { return !clientDevice.received.empty(); }));
    EXPECT_EQ(clientDevice.received[0], text("\x45 hello"));
}

TEST_F(ConnectionDtlsTest, ChannelChangedOnlyWhenTheActiveChannelChanges)
{
    auto b = channel(2, true), c = channel(3, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    // b became active through the handshake, so setting it again changes nothing and raises no
    // event.
    link->setActiveChannel(b);
    EXPECT_EQ(connection->count(ConnectionEvent::CHANNEL_CHANGED), 0);
    link->setActiveChannel(c);
    EXPECT_EQ(connection->count(ConnectionEvent::CHANNEL_CHANGED), 1);
    link->setActiveChannel(c);
    EXPECT_EQ(connection->count(ConnectionEvent::CHANNEL_CHANGED), 1);
    EXPECT_EQ(link->getActiveChannel(), c);

    std::size_t onB = b->sent.size();
    link->asyncSend(text("\x45 moved"), [](const boost::system::error_code&) {});
    // The move takes effect with the next send: the record goes to c within the call, framed with
    // c's id 3.
    ASSERT_EQ(c->sent.size(), 1u);
    EXPECT_EQ(c->sent[0][15], 3);
    EXPECT_EQ(b->sent.size(), onB);
    ASSERT_TRUE(runUntil(io, [&] { return !device.received.empty(); }));
    EXPECT_TRUE(link->isChannelsEmpty() == false);
}

TEST_F(ConnectionDtlsTest, FirstAnswerDecidesTheActiveChannel)
{
    // Rows give the packet size, content type, handshake type, and whether the channel becomes
    // active and the drop is logged. A packet shorter than the 16-byte header is dropped without a
    // log line. Of the 31-byte ones, ServerHello (22/2), HelloVerifyRequest (22/3) and an alert
    // (21) activate the channel; application data (23), Certificate (22/11) and ChangeCipherSpec
    // (20) do not.
    struct Case {
        std::size_t size;
        uint8_t contentType;
        uint8_t handshakeType;
        bool activates;
        bool logged;
    } cases[] = {
        {15, 22, 0, false, false}, {16, 0, 0, false, true},  {30, 22, 2, false, true}, {31, 22, 2, true, false},
        {31, 22, 3, true, false},  {31, 21, 0, true, false}, {31, 23, 0, false, true}, {31, 22, 11, false, true},
        {31, 20, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, type " << int(c.contentType) << "/"
                                          << int(c.handshakeType));
        logger->clear();
        auto conn = std::make_shared<FakeConnection>();
        auto l = makeLink(conn);
        auto a = channel(1, false);
        l->addChannel(a);
        ASSERT_EQ(l->connect(), CommonError::ok);
        // The 30-byte row differs from the next one by a single byte: offset 29 can be read in
        // both, yet only 31 bytes are accepted.
        Bytes packet(c.size, 0);
        packet[0] = 0xF0;
        // Short rows have no byte at these offsets, so their type values are not written.
        if (c.size > 16) {
            packet[16] = c.contentType;
        }
        if (c.size > 29) {
            packet[29] = c.handshakeType;
        }
        l->handlePacket(a, packet);
        EXPECT_EQ(l->getActiveChannel() == a, c.activates);
        // A drop is logged once with the channel's name, and an accepted packet leaves no such
        // line.
        EXPECT_EQ(logger->matching("dropping unexpected first packet on channel: chan1").size(), c.logged ? 1u : 0u);
        l->stop();
    }
    // Without a channel object the log names an empty channel.
    logger->clear();
    link->addChannel(channel(9, false));
    link->connect();
    // Byte 16 is 0, which is no accepted content type, so the drop path runs and must cope with
    // the null channel.
    link->handlePacket(nullptr, Bytes(20, 0));
    EXPECT_EQ(logger->matching("dropping unexpected first packet on channel: ").size(), 1u);
}

TEST_F(ConnectionDtlsTest, DuringTheHandshakeOnlyTheActiveChannelIdCounts)
{
    auto b = channel(2, true);
    auto other = std::make_shared<FakeChannel>(io, 5, "other");
    // The device keeps its answers until releaseReplies, so the test can stop the handshake
    // between flights.
    device.holdReplies = true;
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return !device.heldReplies.empty(); }));
    device.releaseReplies();
    // The link takes the first flight, answers, and the device's last flight waits.
    ASSERT_TRUE(runUntil(io, [&] { return device.connected && !device.heldReplies.empty(); }));
    ASSERT_FALSE(connected());

    // The device's final flight arriving with another channel id is dropped.
    for (auto& [packet, on] : device.heldReplies) {
        // The packets are unchanged and only the channel differs. They stay in heldReplies, so the
        // real delivery can follow.
        link->handlePacket(other, packet);
    }
    EXPECT_FALSE(logger->matching("dropping packet with channelId: 5").empty());
    // A forged encrypted record on the right channel is discarded by DTLS itself.
    Bytes forged = {0xF0};
    auto id = testing::testConnectionId();
    forged.insert(forged.end(), id.begin(), id.end());
    forged.push_back(2);
    // A 13-byte record header: application data (23), version FE FD, epoch 1, sequence number 9
    // and length 32. The 32 filler bytes that follow cannot pass decryption.
    Bytes record = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 32};
    record.resize(13 + 32, 0x99);
    forged.insert(forged.end(), record.begin(), record.end());
    link->handlePacket(b, forged);
    runFor(io, 20ms);
    EXPECT_FALSE(connected());
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 0);
    device.releaseReplies();
    // The genuine flight still completes the handshake, so neither the misplaced copies nor the
    // forged record changed its state.
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));

    // Once connected any channel is heard.
    device.holdReplies = false;
    // The limit to the active channel's id ends with the handshake: this record arrives on channel
    // 5 while b is the active one.
    device.send(text("\x45 via other"), other);
    ASSERT_TRUE(runUntil(io, [&] { return !connection->data.empty(); }));
    EXPECT_EQ(connection->data[0], text("\x45 via other"));
    // A bare header is an empty record, passed on and harmless.
    Bytes header(16, 0);
    header[0] = 0xF0;
    // 16 bytes leave nothing behind the header, and the engine must take the empty record without
    // closing.
    link->handlePacket(other, header);
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 0);
}

TEST_F(ConnectionDtlsTest, HandshakeSurvivesALostFlight)
{
    auto b = std::make_shared<FakeChannel>(io, 2, "chan2");
    // The path loses the first datagram, the ClientHello.
    int seen = 0;
    // Set by hand instead of using attach, so the first datagram can be swallowed; from the second
    // one on the device gets them.
    b->peer = [&](Bytes packet, std::shared_ptr<FakeChannel> from) {
        if (seen++ > 0) {
            device.receive(packet, from);
        }
    };
    link->addChannel(b);
    link->connect();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }, 4s));
    // OpenSSL's first DTLS timeout is one second by default, so a connect that took less than 900
    // ms would mean the hello was not lost.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the retransmission timer brought it back";
    EXPECT_FALSE(logger->matching("Timeout").empty());
    EXPECT_EQ(b->sent[1][29], 1) << "the ClientHello was sent again";
}

TEST_F(ConnectionDtlsTest, DeviceKeepAliveRequestIsAnsweredOnItsOwnChannel)
{
    auto b = channel(2, true), c = channel(3, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    auto request = KeepAlive::makeRequest(77);
    std::size_t onB = b->sent.size();
    // b is the active channel, but the request arrives on c, and the answer has to go back on c.
    device.send(*request, c);
    ASSERT_TRUE(runUntil(io, [&] { return !device.received.empty(); }));
    EXPECT_EQ(device.received[0], *KeepAlive::makeResponse(*request));
    EXPECT_EQ(c->sent.size(), 1u) << "answered on the channel the request came on";
    EXPECT_EQ(b->sent.size(), onB);

    // A response is consumed; a 17-byte 04 03 is no request and reaches the connection.
    device.send(*KeepAlive::makeResponse(*request), b);
    // Begins like a real request but is cut to 17 bytes, which makes it ordinary data for the
    // connection.
    Bytes shortRequest(request->begin(), request->begin() + 17);
    device.send(shortRequest, b);
    ASSERT_TRUE(runUntil(io, [&] { return !connection->data.empty(); }));
    ASSERT_EQ(connection->data.size(), 1u);
    EXPECT_EQ(connection->data[0], shortRequest);
}

TEST_F(ConnectionDtlsTest, KeepAliveGivesUpOnASilentDevice)
{
    // No interval, 20 between retries and 2 retries, so the test ends quickly. The device
    // completes the handshake but leaves requests unanswered.
    link->setKeepAliveSettings(KeepAliveSettings{0, 20, 2});
    device.answerKeepAlives = false;
    auto b = channel(2, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connection->count(ConnectionEvent::CLOSED) == 1; }, 3s));
    // With maxRetries at 2 the link sends requests 0, 1 and 2, then closes.
    ASSERT_EQ(device.keepAliveRequests.size(), 3u) << "maxRetries + 1 requests";
    for (uint64_t i = 0; i < 3; i++) {
        // The number in a request starts at 0 and grows by one each time, even though no answer
        // came.
        EXPECT_EQ(device.keepAliveRequests[i], *KeepAlive::makeRequest(i));
    }
    EXPECT_FALSE(logger->matching("sending KA: 2").empty());
}

TEST_F(ConnectionDtlsTest, AnsweredKeepAliveKeepsTheLinkUp)
{
    // One retry means that a silent device would be given up after two requests. Three or more
    // requests with no CLOSED show that an answer resets the count.
    link->setKeepAliveSettings(KeepAliveSettings{0, 20, 1});
    auto b = channel(2, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    runFor(io, 300ms);
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 0);
    EXPECT_GE(device.keepAliveRequests.size(), 3u);
}

TEST_F(ConnectionDtlsTest, UnusableKeepAliveSettingsAreIgnored)
{
    // Good values first, so the loop can show that a refused set leaves all three fields
    // untouched.
    link->setKeepAliveSettings(KeepAliveSettings{10000, 1000, 3});
    // The first two have a retry interval that is not above zero, the third has a negative
    // interval.
    for (KeepAliveSettings bad : {KeepAliveSettings{10, 0, 3}, KeepAliveSettings{10, -1, 3},
                                  KeepAliveSettings{-1, 1000, 3}}) {
        logger->clear();
        link->setKeepAliveSettings(bad);
        EXPECT_EQ(link->getKeepAliveSettings().interval, 10000);
        EXPECT_EQ(link->getKeepAliveSettings().retryInterval, 1000);
        EXPECT_EQ(link->getKeepAliveSettings().maxRetries, 3u);
        auto warnings = logger->matching("Ignoring keep alive settings");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].severity, log::WARN);
    }
    // The lower limits: an interval of 0 and 0 retries are accepted as long as the retry interval
    // is positive.
    link->setKeepAliveSettings(KeepAliveSettings{0, 5, 0});
    EXPECT_EQ(link->getKeepAliveSettings().retryInterval, 5);
    EXPECT_EQ(link->getKeepAliveSettings().interval, 0);
}

TEST_F(ConnectionDtlsTest, KeyMaterialWithoutFingerprintFailsWhereItIsSet)
{
    // The PEM markers are right but the body is no certificate, so looking at the markers alone
    // would not be enough.
    std::string brokenCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(link->setCertificate("not a certificate"), DtlsError::parse_public_key_failed);
    EXPECT_EQ(link->setCertificate(brokenCertificate), DtlsError::parse_public_key_failed);
    EXPECT_EQ(link->setCertificate(""), DtlsError::parse_public_key_failed);
    EXPECT_EQ(link->setPrivateKey("not a key"), DtlsError::parse_private_key_failed);
    // A well-formed PEM text of the wrong kind is refused as well.
    EXPECT_EQ(link->setPrivateKey(testing::clientKeys().certificate), DtlsError::parse_private_key_failed);
    // The refused texts were not kept: the handshake runs with the good ones.
    auto b = channel(2, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    // The link differs from the bare engine here: the engine keeps a text it reported as bad,
    // while the link stays with the earlier good one.
    EXPECT_EQ(device.peerFingerprint(), testing::clientKeys().fingerprint());
}

TEST_F(ConnectionDtlsTest, HelloTimeoutEndsAConnectNobodyAnswers)
{
    link->setDtlsHelloTimeout(100);
    // Nobody answers on this channel, so only the hello timer can end the connect.
    auto a = channel(1, false);
    link->addChannel(a);
    auto start = std::chrono::steady_clock::now();
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return !connection->events.empty(); }, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(connection->events, std::vector<ConnectionEvent>{ConnectionEvent::CLOSED});
    EXPECT_EQ(link->getError(), CommonError::timeout);
    EXPECT_FALSE(logger->matching("DTLS hello packet timeout").empty());
    // Half the timeout again, to show that CLOSED is not raised twice.
    runFor(io, 50ms);
    EXPECT_EQ(connection->events.size(), 1u);
}

TEST_F(ConnectionDtlsTest, DeviceInternalErrorAlertEndsTheHandshake)
{
    auto b = std::make_shared<FakeChannel>(io, 2, "chan2");
    // The device refuses with a plaintext fatal internal_error alert.
    b->peer = [&](Bytes, std::shared_ptr<FakeChannel> from) {
        // The record is an alert (21) with version FE FD, epoch and sequence number 0 and length
        // 2, then level 2 (fatal) and code 80 (internal_error). That is 15 bytes, or 31 with the
        // header, the smallest size accepted as a first answer.
        device.sendRaw({21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80}, from);
    };
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connection->count(ConnectionEvent::CLOSED) == 1; }));
    // An alert counts as a first answer, so b becomes active before the engine closes; without
    // that the alert would be dropped and the error lost.
    EXPECT_EQ(link->getActiveChannel(), b);
    EXPECT_EQ(link->getError(), ConnectionError::device_internal_error);
    EXPECT_EQ(b->sent.size(), 1u) << "nothing is sent in reply";
}

TEST_F(ConnectionDtlsTest, CloseSendsCloseNotifyAndReportsClosedOnceSent)
{
    auto b = channel(2, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    // The datagram still reaches the device, but the link is not told that the send is done until
    // releaseHeld.
    b->holdCompletions = true;
    EXPECT_EQ(link->close(), CommonError::ok);
    ASSERT_TRUE(runUntil(io, [&] { return device.peerClosed; }));
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 0) << "closed only when the send completes";
    b->releaseHeld();
    // No loop run is needed: the completion itself raises CLOSED.
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 1);
    EXPECT_EQ(link->close(), CommonError::closed);
    EXPECT_EQ(link->getActiveChannel(), b) << "close keeps the channels";
}

TEST_F(ConnectionDtlsTest, DeviceClosingIsClosed)
{
    auto b = channel(2, true);
    link->addChannel(b);
    link->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected(); }));
    device.closeNotify(b);
    ASSERT_TRUE(runUntil(io, [&] { return connection->count(ConnectionEvent::CLOSED) == 1; }));
    boost::system::error_code ec;
    // The completion runs inside the call. ec starts as success, so a callback that was not run
    // would fail the check.
    link->asyncSend(text("\x45 late"), [&](const boost::system::error_code& e) { ec = e; });
    EXPECT_EQ(ec, DtlsError::invalid_state);
}

TEST_F(ConnectionDtlsTest, StopRaisesClosedOnlyOnAnEstablishedLink)
{
    auto a = channel(1, false);
    link->addChannel(a);
    link->connect();
    link->stop();
    // The handshake was still open, so the stop is silent. It does remove the channels, which
    // close does not.
    EXPECT_TRUE(connection->events.empty());
    EXPECT_TRUE(link->isChannelsEmpty());

    // A second connection keeps this link's events apart from those of the fixture's link.
    auto conn = std::make_shared<FakeConnection>();
    auto established = makeLink(conn);
    // Points the shared device at the new link; its packets went to the fixture's link before.
    device.connectTo(established);
    auto b = channel(2, true);
    established->addChannel(b);
    established->connect();
    ASSERT_TRUE(runUntil(io, [&] { return conn->count(ConnectionEvent::CONNECTED) == 1; }));
    established->stop();
    EXPECT_EQ(conn->count(ConnectionEvent::CLOSED), 1);
    // The link is already closed, so stopping it again adds no event.
    established->stop();
    EXPECT_EQ(conn->count(ConnectionEvent::CLOSED), 1);
}

TEST_F(ConnectionDtlsTest, SendingNeedsAnEngineAndAnActiveChannel)
{
    std::vector<boost::system::error_code> results;
    auto record = [&](const boost::system::error_code& ec) { results.push_back(ec); };
    // No engine exists before connect, so the link itself must refuse. Asking for the error or the
    // fingerprint must work in this state too.
    link->asyncSend(text("\x45"), record);
    EXPECT_EQ(link->getError(), ConnectionError::no_value);
    EXPECT_FALSE(link->getDeviceFingerprint());
    link->addChannel(channel(1, false));
    link->connect();
    // An engine exists now, but no channel has answered, so there is no active channel to send on.
    link->asyncSend(text("\x45"), record);
    ASSERT_EQ(results.size(), 2u) << "refusals complete inside the call";
    EXPECT_EQ(results[0], DtlsError::invalid_state);
    EXPECT_EQ(results[1], DtlsError::invalid_state);
    // Packets before connect are dropped.
    auto fresh = makeLink(connection);
    fresh->handlePacket(nullptr, Bytes(40, 22));
    EXPECT_TRUE(connection->events.empty());
}

TEST_F(ConnectionDtlsTest, ReleasedLinkAndEngineAreFreed)
{
    auto a = channel(1, false);
    link->addChannel(a);
    link->connect();
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 1);
    // The retransmission and hello timers are armed; neither may keep the engine.
    link.reset();
    // Lets handlers still queued by the channel finish before the counts are taken.
    runFor(io, 20ms);
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 0);
    EXPECT_EQ(live("velto::ConnectionDtls"), 0);
    // TearDown calls stop through this pointer, so it must not stay null.
    link = makeLink(connection);
}

TEST_F(ConnectionDtlsTest, ReplacedEngineRaisesNothingLater)
{
    link->setDtlsHelloTimeout(100);
    link->addChannel(channel(1, false));
    link->connect();
    // The second connect puts a new engine in place of the first, whose 100 ms hello timer was
    // already armed.
    link->connect();
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 1);
    // Well past both timeouts: if the replaced engine could still report, a second CLOSED would be
    // counted.
    runFor(io, 400ms);
    EXPECT_EQ(connection->count(ConnectionEvent::CLOSED), 1) << "only the current engine's hello timeout";
}

} // namespace
} // namespace velto::connection
