#include "dtls_pair.hpp"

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
    boost::asio::io_context io;
    OpenSSLDtls client{io, logger, "test_cli"};
    OpenSSLDtls server{io, logger, "test_srv"};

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
    EXPECT_EQ(client.handshake({}), R::WantMore);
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
    EXPECT_EQ(server.handshake({}), R::WantMore);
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
    EXPECT_EQ(client.handshake({}), R::Error);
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
            OpenSSLDtls engine(io, logger, "test");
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
    ASSERT_EQ(client.handshake({}), R::WantMore);
    client.takeOutgoingPackets();
    // A plaintext fatal internal_error alert in epoch 0, as a device sends when it is full.
    std::vector<uint8_t> alert = {kAlert, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80};
    EXPECT_EQ(client.handshake(alert), R::PeerInternalError);
    EXPECT_FALSE(logger->matching("DTLS alert received: fatal internal error").empty());
    // The connection stays failed; OpenSSL reports the received shutdown as a close.
    EXPECT_GT(client.handshake({}), R::WantMore);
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

TEST_F(OpenSSLDtlsTest, ExpiredTimerRetransmitsBeforeTheNextRecordIsHandled)
{
    setupBoth();
    int expiries = 0;
    client.timeoutHandler = [&] { expiries++; };
    ASSERT_EQ(client.handshake({}), R::WantMore);
    auto hello = client.takeOutgoingPackets();
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_EQ(server.handshake(recordOf(hello[0])), R::WantMore);
    auto serverFlight = server.takeOutgoingPackets();
    ASSERT_FALSE(serverFlight.empty());

    auto start = std::chrono::steady_clock::now();
    io.run_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(expiries, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    // The next step first retransmits the ClientHello, then handles the server's flight.
    for (auto& p : serverFlight) {
        client.handshake(recordOf(p));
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

TEST_F(OpenSSLDtlsTest, NoHandlerRunsAfterStopOrDestruction)
{
    int expiries = 0;
    {
        OpenSSLDtls engine(io, logger, "test");
        ASSERT_EQ(engine.setup(deviceOptions(0, clientKeys())), DtlsError::ok);
        engine.timeoutHandler = [&] { expiries++; };
        ASSERT_EQ(engine.handshake({}), R::WantMore);
    }
    setupBoth();
    client.timeoutHandler = [&] { expiries++; };
    ASSERT_EQ(client.handshake({}), R::WantMore);
    client.stop();
    io.run_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(expiries, 0);
}

} // namespace
} // namespace velto
