#include "dtls_pair.hpp"
#include "openssl_test_clock.hpp"

#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/openssl_dtls.hpp>
#include <util/test/capture_logger.hpp>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <chrono>

namespace velto {
namespace {

using testing::deviceOptions;
using testing::KeyPair;
using testing::recordOf;
using testing::runHandshake;
using R = OpenSSLDtlsResult;

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kAlert = 21;

const KeyPair& clientKeys()
{
    static const KeyPair k = KeyPair::make();
    return k;
}
const KeyPair& serverKeys()
{
    static const KeyPair k = KeyPair::make();
    return k;
}

class OpenSSLDtlsTest : public ::testing::Test {
protected:
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    OpenSSLDtls client{logger, "test_cli"};
    OpenSSLDtls server{logger, "test_srv"};
    // A fixed time: no retransmission falls due unless a test moves it.
    OpenSSLDtls::TimePoint t0 = OpenSSLDtls::TimePoint(std::chrono::hours(1));

    void setupBoth()
    {
        ASSERT_EQ(client.setup(deviceOptions(0, clientKeys())), DtlsError::ok);
        ASSERT_EQ(server.setup(deviceOptions(1, serverKeys())), DtlsError::ok);
    }
    // Feeds every packet of `from` to `to` as application-data records.
    R deliver(OpenSSLDtls& from, OpenSSLDtls& to, std::vector<std::vector<uint8_t>>& out)
    {
        R last = R::WantMore;
        for (auto& p : from.takeOutgoingPackets()) {
            last = to.read(recordOf(p), out);
        }
        return last;
    }
};

TEST_F(OpenSSLDtlsTest, ClientHelloLeavesWithSixteenBytesOfHeadroom)
{
    setupBoth();
    EXPECT_EQ(client.handshake({}, t0), R::WantMore);
    auto packets = client.takeOutgoingPackets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = *packets[0];
    ASSERT_GT(p.size(), 30u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(p[16], kHandshake);
    EXPECT_EQ(p[17], 0xFE) << "DTLS record version";
    EXPECT_EQ(p[29], 1) << "ClientHello";
    EXPECT_TRUE(client.takeOutgoingPackets().empty());
    // The server sends nothing before it has a ClientHello.
    EXPECT_EQ(server.handshake({}, t0), R::WantMore);
    EXPECT_TRUE(server.takeOutgoingPackets().empty());
}

TEST_F(OpenSSLDtlsTest, HandshakeNegotiatesAlpnAndShowsPeerFingerprints)
{
    setupBoth();
    EXPECT_FALSE(client.getPeerFingerprint());
    EXPECT_EQ(client.getAlpnProtocol(), "");
    ASSERT_GE(runHandshake(client, server), 0);
    EXPECT_EQ(client.getAlpnProtocol(), "v5");
    EXPECT_EQ(server.getAlpnProtocol(), "v5");
    EXPECT_EQ(client.getPeerFingerprint(), fingerprintFromCertificate(serverKeys().certificate));
    EXPECT_EQ(server.getPeerFingerprint(), fingerprintFromCertificate(clientKeys().certificate));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Engines of one configuration share their TLS context: each must still
// present its own key, and a later engine's key must not replace an
// earlier one's.
TEST_F(OpenSSLDtlsTest, EnginesOfOneConfigurationPresentTheirOwnKeys)
{
    const KeyPair other = KeyPair::make();
    OpenSSLDtls secondClient{logger, "test_cli"};
    OpenSSLDtls secondServer{logger, "test_srv"};
    setupBoth();
    ASSERT_EQ(secondClient.setup(deviceOptions(0, other)), DtlsError::ok);
    ASSERT_EQ(secondServer.setup(deviceOptions(1, other)), DtlsError::ok);
    ASSERT_GE(runHandshake(client, server), 0);
    ASSERT_GE(runHandshake(secondClient, secondServer), 0);
    EXPECT_EQ(server.getPeerFingerprint(), clientKeys().fingerprint());
    EXPECT_EQ(client.getPeerFingerprint(), serverKeys().fingerprint());
    EXPECT_EQ(secondServer.getPeerFingerprint(), other.fingerprint());
    EXPECT_EQ(secondClient.getPeerFingerprint(), other.fingerprint());
    EXPECT_EQ(secondServer.getAlpnProtocol(), "v5");
}

TEST_F(OpenSSLDtlsTest, EveryRecordArrivesWholeWhateverItsSize)
{
    setupBoth();
    ASSERT_GE(runHandshake(client, server), 0);
    for (std::size_t size : {1u, 1024u, 1500u, 1501u, 4000u, 16384u}) {
        std::vector<uint8_t> message(size);
        for (std::size_t i = 0; i < size; i++) {
            message[i] = static_cast<uint8_t>(i * 7 + size);
        }
        ASSERT_EQ(client.write(message), R::Ok) << size;
        std::vector<std::vector<uint8_t>> received;
        EXPECT_EQ(deliver(client, server, received), R::Ok) << size;
        ASSERT_EQ(received.size(), 1u) << "one record, one message: " << size;
        EXPECT_EQ(received[0], message);
    }
    // Records are not merged either: three writes, three messages.
    std::vector<std::vector<uint8_t>> received;
    for (uint8_t b : {1, 2, 3}) {
        std::vector<uint8_t> m(10, b);
        ASSERT_EQ(server.write(m), R::Ok);
    }
    deliver(server, client, received);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2], std::vector<uint8_t>(10, 3));
}

TEST_F(OpenSSLDtlsTest, CloseNotifyIsPeerClosed)
{
    setupBoth();
    ASSERT_GE(runHandshake(client, server), 0);
    client.closeNotify();
    std::vector<std::vector<uint8_t>> received;
    EXPECT_EQ(deliver(client, server, received), R::PeerClosed);
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(logger->matching("SSL_read: the peer closed the connection").empty());
}

TEST_F(OpenSSLDtlsTest, WriteThatCannotCompleteIsAnError)
{
    setupBoth();
    std::vector<uint8_t> m(5, 1);
    // Before the handshake OpenSSL would need input to write: that is a failure here.
    EXPECT_EQ(client.write(m), R::Error);
}

TEST_F(OpenSSLDtlsTest, WithoutSetupEveryStepFails)
{
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(client.handshake({}, t0), R::Error);
    EXPECT_EQ(client.handleTimeout(t0), R::Error);
    EXPECT_FALSE(client.nextTimeout());
    EXPECT_EQ(client.read({}, out), R::Error);
    EXPECT_EQ(client.write(std::vector<uint8_t>(3)), R::Error);
    client.closeNotify();
    EXPECT_TRUE(client.takeOutgoingPackets().empty());
    EXPECT_EQ(client.getAlpnProtocol(), "");
    EXPECT_FALSE(client.getPeerFingerprint());
}

TEST_F(OpenSSLDtlsTest, SetupRefusesBadOptions)
{
    std::string otherKey = createPrivateKey();
    struct Case {
        const char* what;
        std::function<void(OpenSSLDtlsOptions&)> change;
        DtlsError::Code expected;
        bool logs;
    } cases[] = {
        {"ALPN name of 256 bytes", [](auto& o) { o.alpnProtocols = {std::string(256, 'a')}; },
         DtlsError::set_config_failed, false},
        {"empty ALPN name", [](auto& o) { o.alpnProtocols = {"v5", ""}; }, DtlsError::set_config_failed, false},
        {"certificate that does not parse", [](auto& o) { o.certificate = "not a certificate"; },
         DtlsError::parse_public_key_failed, true},
        {"key that does not parse", [](auto& o) { o.privateKey = "-----BEGIN EC PRIVATE KEY-----\nxx\n"; },
         DtlsError::parse_private_key_failed, true},
        {"key of another certificate", [&](auto& o) { o.privateKey = otherKey; }, DtlsError::set_config_failed,
         true},
        {"unknown cipher list", [](auto& o) { o.cipherList = "NO-SUCH-CIPHER"; }, DtlsError::set_config_failed,
         true},
    };
    for (const auto& c : cases) {
        for (int role : {0, 1}) {
            logger->clear();
            OpenSSLDtls engine(logger, "test");
            OpenSSLDtlsOptions o = deviceOptions(role, clientKeys());
            c.change(o);
            EXPECT_EQ(engine.setup(o), make_error_code(c.expected)) << c.what;
            EXPECT_EQ(!logger->records().empty(), c.logs) << c.what;
            EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
        }
    }
    // A 255-byte name is still fine.
    OpenSSLDtlsOptions o = deviceOptions(0, clientKeys());
    o.alpnProtocols = {std::string(255, 'a')};
    EXPECT_EQ(client.setup(o), DtlsError::ok);
}

TEST_F(OpenSSLDtlsTest, AlpnWithoutOverlapFailsWithNoApplicationProtocol)
{
    OpenSSLDtlsOptions c = deviceOptions(0, clientKeys());
    c.alpnProtocols = {"v4", "x"};
    ASSERT_EQ(client.setup(c), DtlsError::ok);
    ASSERT_EQ(server.setup(deviceOptions(1, serverKeys())), DtlsError::ok);
    EXPECT_EQ(runHandshake(client, server), -1);
    EXPECT_FALSE(logger->matching("DTLS alert sent: fatal no application protocol").empty());
    EXPECT_FALSE(logger->matching("DTLS alert received: fatal no application protocol").empty());
}

TEST_F(OpenSSLDtlsTest, ClientWithoutAlpnStillConnects)
{
    OpenSSLDtlsOptions c = deviceOptions(0, clientKeys());
    c.alpnProtocols.clear();
    ASSERT_EQ(client.setup(c), DtlsError::ok);
    ASSERT_EQ(server.setup(deviceOptions(1, serverKeys())), DtlsError::ok);
    ASSERT_GE(runHandshake(client, server), 0);
    EXPECT_EQ(server.getAlpnProtocol(), "");
    EXPECT_EQ(client.getAlpnProtocol(), "");
}

TEST_F(OpenSSLDtlsTest, FatalInternalErrorFromPeerStaysPeerInternalError)
{
    setupBoth();
    ASSERT_EQ(client.handshake({}, t0), R::WantMore);
    client.takeOutgoingPackets();
    // A plaintext fatal internal_error alert in epoch 0, as a device sends when it is full.
    std::vector<uint8_t> alert = {kAlert, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80};
    EXPECT_EQ(client.handshake(alert, t0), R::PeerInternalError);
    EXPECT_FALSE(logger->matching("DTLS alert received: fatal internal error").empty());
    // The connection stays failed; OpenSSL reports the received shutdown as a close.
    EXPECT_GT(client.handshake({}, t0), R::WantMore);
    std::vector<std::vector<uint8_t>> out;
    EXPECT_GT(client.read({}, out), R::WantMore);
    EXPECT_TRUE(client.takeOutgoingPackets().empty()) << "nothing is sent in reply";
}

TEST_F(OpenSSLDtlsTest, RetransmissionTimeoutsDoubleUpToSixtySeconds)
{
    unsigned int expected[] = {1000000, 2000000, 4000000, 8000000, 16000000, 32000000, 60000000, 60000000};
    unsigned int previous = 0;
    unsigned long long total = 0;
    for (unsigned int e : expected) {
        previous = OpenSSLDtls::nextRetransmissionTimeout(previous);
        EXPECT_EQ(previous, e);
    }
    previous = 0;
    for (int i = 0; i < 7; i++) {
        previous = OpenSSLDtls::nextRetransmissionTimeout(previous);
        total += previous;
    }
    EXPECT_EQ(total, 123000000ULL) << "the seventh expiry comes 123 s after the first flight";
}

TEST_F(OpenSSLDtlsTest, DueRetransmissionComesBeforeTheNextRecord)
{
    velto::testing::OpenSslTestClock clock;
    setupBoth();
    ASSERT_EQ(client.handshake({}, clock.now()), R::WantMore);
    EXPECT_EQ(client.nextTimeout(), clock.now() + std::chrono::seconds(1));
    auto hello = client.takeOutgoingPackets();
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_EQ(server.handshake(recordOf(hello[0]), clock.now()), R::WantMore);
    auto serverFlight = server.takeOutgoingPackets();
    ASSERT_FALSE(serverFlight.empty());

    // Just before the deadline the flight is taken without a retransmission.
    OpenSSLDtls early(logger, "test");
    ASSERT_EQ(early.setup(deviceOptions(0, clientKeys())), DtlsError::ok);
    ASSERT_EQ(early.handshake({}, clock.now()), R::WantMore);
    early.takeOutgoingPackets();
    clock.advance(std::chrono::milliseconds(900));
    EXPECT_EQ(early.handleTimeout(clock.now()), R::WantMore);
    EXPECT_TRUE(early.takeOutgoingPackets().empty()) << "not due yet";

    // At the deadline the next step first retransmits the ClientHello, then
    // handles the server's flight.
    clock.advance(std::chrono::milliseconds(100));
    for (auto& p : serverFlight) {
        client.handshake(recordOf(p), clock.now());
    }
    auto out = client.takeOutgoingPackets();
    ASSERT_GE(out.size(), 2u);
    // Same handshake message; only the record sequence number (bytes 19 to 26) is new.
    ASSERT_EQ(out[0]->size(), hello[0]->size());
    EXPECT_EQ((*out[0])[29], 1);
    EXPECT_TRUE(std::equal(out[0]->begin() + 27, out[0]->end(), hello[0]->begin() + 27))
        << "retransmitted ClientHello comes first";
    EXPECT_EQ((*out[1])[29], 11) << "then the client's Certificate";
}

TEST_F(OpenSSLDtlsTest, UnansweredFlightIsSentAgainAtEachDeadlineThenGivenUp)
{
    velto::testing::OpenSslTestClock clock;
    setupBoth();
    const auto start = clock.now();
    ASSERT_EQ(client.handshake({}, clock.now()), R::WantMore);
    ASSERT_EQ(client.takeOutgoingPackets().size(), 1u);
    std::vector<long long> expiries;
    for (int i = 0; i < 10; i++) {
        auto deadline = client.nextTimeout();
        if (!deadline) {
            break;
        }
        clock.set(*deadline);
        expiries.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        R r = client.handleTimeout(clock.now());
        auto flight = client.takeOutgoingPackets();
        if (expiries.size() < 7) {
            EXPECT_EQ(r, R::WantMore) << "expiry " << expiries.size();
            ASSERT_EQ(flight.size(), 1u) << "expiry " << expiries.size();
            EXPECT_EQ((*flight[0])[29], 1) << "the ClientHello again";
        } else {
            EXPECT_EQ(r, R::Error);
            EXPECT_TRUE(flight.empty());
        }
    }
    // After 1, 2, 4, 8, 16, 32 and 60 s the seventh expiry, 123 s after the first flight, gives up.
    EXPECT_EQ(expiries, (std::vector<long long>{1, 3, 7, 15, 31, 63, 123}));
    EXPECT_EQ(logger->matching("DTLS handshake timed out").size(), 1u);
}

TEST_F(OpenSSLDtlsTest, StopDropsTheDeadlineForGood)
{
    setupBoth();
    ASSERT_EQ(client.handshake({}, t0), R::WantMore);
    EXPECT_TRUE(client.nextTimeout());
    client.stop();
    EXPECT_FALSE(client.nextTimeout());
    client.handshake({}, t0 + std::chrono::seconds(5));
    EXPECT_FALSE(client.nextTimeout()) << "a stopped engine sets no deadline again";
    // Finished handshakes leave no deadline either.
    OpenSSLDtls a(logger, "a"), b(logger, "b");
    ASSERT_EQ(a.setup(deviceOptions(0, clientKeys())), DtlsError::ok);
    ASSERT_EQ(b.setup(deviceOptions(1, serverKeys())), DtlsError::ok);
    ASSERT_GE(runHandshake(a, b), 0);
    EXPECT_FALSE(a.nextTimeout());
    EXPECT_FALSE(b.nextTimeout());
}

} // namespace
} // namespace velto
