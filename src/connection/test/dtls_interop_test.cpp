// The link against OpenSSL's own DTLS 1.2 tools, through a shim that adds and
// strips the connection header on loopback.

#include "interop_support.hpp"
#include "link_fakes.hpp"

#include <connection/connection_dtls.hpp>
#include <util/test/capture_logger.hpp>
#include <util/test/run_command.hpp>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>

#include <fstream>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeConnection;
using testing::HeaderShim;
using testing::Process;
using testing::UdpChannel;
using boost::asio::ip::udp;

// Both suites need an ECDSA certificate, and either may be chosen, so the check on the server's
// output compares only the part of the name they share.
constexpr const char* kCiphers = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";
// The text s_server prints directly in front of its port number.
constexpr const char* kAccepting = "ACCEPT 127.0.0.1:";

std::string asString(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Packets go from the link through a UdpChannel to the shim and on to the openssl process, and
// back the same way. The shim exists because the tool speaks plain DTLS and knows nothing of the
// connection header. One io_context drives both the link and the shim, so a test has to wait with
// waitFor; blocking in any other way would halt the traffic.
class DtlsInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!velto::testing::haveProgram("openssl")) {
            VELTO_SKIP_OR_FAIL() << "openssl command-line tool not installed";
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a tool opens it.
        std::ofstream(dir.file("device-key.pem")) << testing::deviceKeys().key;
        std::ofstream(dir.file("device-cert.pem")) << testing::deviceKeys().certificate;
        link->setCertificate(testing::clientKeys().certificate);
        link->setPrivateKey(testing::clientKeys().key);
        link->setDtlsHelloTimeout(15000);
    }
    void TearDown() override
    {
        // The link stops while its channel and the shim still exist. Both can be null here,
        // because TearDown also runs after a skip in SetUp or a test that failed early.
        link->stop();
        if (channel) {
            channel->close();
        }
        if (shim) {
            shim->close();
        }
        testing::runFor(io, 10ms);
    }

    // Runs the I/O context until the condition holds; tools' output is read in between.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
    {
        return testing::runUntil(io, done, limit);
    }
    // The shim must exist before this call, since the channel is aimed at its link-side endpoint.
    // Receiving starts before the link is given the channel, so the first answer finds a reader.
    void openChannel()
    {
        channel = std::make_shared<UdpChannel>(io, 1, shim->linkSideEndpoint());
        channel->startReceive(link);
        link->addChannel(channel);
    }
    // Compares with exactly one, so an event reported twice makes the condition false.
    bool connected() const { return connection->count(ConnectionEvent::CONNECTED) == 1; }
    bool closed() const { return connection->count(ConnectionEvent::CLOSED) == 1; }
    // Looks for the text within single messages; text split over two of them is not found.
    bool received(const std::string& text) const
    {
        for (const auto& d : connection->data) {
            if (asString(d).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // s_server binds a port of its choosing and reports it on accepting.
    std::vector<std::string> serverCommand(const std::string& alpn)
    {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. -naccept 1
        // makes the server exit after one connection, which the exit check relies on.
        return {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert",
                dir.file("device-cert.pem"), "-key", dir.file("device-key.pem"), "-cipher", kCiphers, "-alpn",
                alpn, "-naccept", "1"};
    }
    // The client presents the device's certificate and key, so the same fingerprint is expected
    // whichever role the link plays.
    std::vector<std::string> clientCommand(const std::string& alpn)
    {
        return {"openssl", "s_client", "-dtls1_2", "-connect",
                "127.0.0.1:" + std::to_string(shim->peerSidePort()), "-cert", dir.file("device-cert.pem"),
                "-key", dir.file("device-key.pem"), "-cipher", kCiphers, "-alpn", alpn};
    }

    velto::testing::TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<ConnectionDtls> link =
        std::make_shared<ConnectionDtls>(io, logger, testing::testConnectionId(), connection);
    std::unique_ptr<HeaderShim> shim;
    std::shared_ptr<UdpChannel> channel;
    // 04 03, sequence "KKKKKKKK", eight zeros; the answer starts 04 04 and keeps the rest.
    const std::string keepAliveRequest = std::string("\x04\x03KKKKKKKK", 10) + std::string(8, '\0');
    // K is not a hex digit, so the escape ends after two digits. The zeros come from the counted
    // constructor, because a plain literal would be cut at the first of them. Each message is 2 +
    // 8 + 8 = 18 bytes long.
    const std::string keepAliveResponse = std::string("\x04\x04KKKKKKKK", 10) + std::string(8, '\0');
};

TEST_F(DtlsInteropTest, ClientRoleAgainstOpensslServer)
{
    Process server(serverCommand("v5"));
    ASSERT_TRUE(server.started());
    uint16_t port = 0;
    // Zero means that the port has not been printed yet. The condition stores the port as it tests
    // it, and the shim below cannot be built without it.
    ASSERT_TRUE(waitFor([&] { return (port = velto_test::reportedPort(server.output(), kAccepting)) != 0; }))
        << server.output();

    shim = std::make_unique<HeaderShim>(io, testing::testConnectionId(),
                                        udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    openChannel();
    ASSERT_EQ(link->connect(), CommonError::ok);
    // Waiting for either outcome lets a refused handshake fail at once instead of using up the
    // whole limit; the next line then tells the two apart.
    ASSERT_TRUE(waitFor([&] { return connected() || closed(); })) << server.output();
    ASSERT_TRUE(connected()) << server.output();
    ASSERT_FALSE(shim->peerHandshakeTypes.empty());
    // The link has to answer this with a second Client Hello that carries the server's cookie, so
    // reaching the connected state also covers that extra round.
    EXPECT_EQ(shim->peerHandshakeTypes[0], 3) << "s_server starts with a HelloVerifyRequest";
    EXPECT_EQ(link->getActiveChannel(), channel);
    EXPECT_EQ(link->getDeviceFingerprint(), testing::deviceKeys().fingerprint());
    EXPECT_TRUE(server.contains("ALPN protocols selected: v5")) << server.output();
    EXPECT_TRUE(server.contains("CIPHER is ECDHE-ECDSA-AES128-")) << server.output();

    link->asyncSend(Bytes{'f', 'r', 'o', 'm', ' ', 'v', 'e', 'l', 't', 'o', '\n'},
                    [](const boost::system::error_code&) {});
    ASSERT_TRUE(waitFor([&] { return server.contains("from velto\n"); })) << server.output();
    // s_server sends its standard input as application data but takes some first letters as
    // commands, such as Q for quit. New texts should not begin with one of them.
    server.write("from openssl\n");
    ASSERT_TRUE(waitFor([&] { return received("from openssl"); }));

    // The link answers a keep-alive request the tool sends.
    server.write(keepAliveRequest);
    ASSERT_TRUE(waitFor([&] { return server.contains(keepAliveResponse); })) << server.output();
    // The request was answered above, so its absence here means that the link used it up itself
    // and did not pass it on as data.
    EXPECT_FALSE(received("KKKKKKKK")) << "keep-alive traffic stays inside the link";

    EXPECT_EQ(link->close(), CommonError::ok);
    // The CLOSED event and the exit of the process come in no fixed order, so both are awaited
    // before the exit status is read.
    ASSERT_TRUE(waitFor([&] { return closed() && server.hasExited(); })) << server.output();
    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_TRUE(server.contains("CONNECTION CLOSED")) << server.output();
}

TEST_F(DtlsInteropTest, ClientRoleRefusedForWrongAlpn)
{
    // The server accepts only v4 while the link offers v5, so the two find no common protocol.
    Process server(serverCommand("v4"));
    uint16_t port = 0;
    ASSERT_TRUE(waitFor([&] { return (port = velto_test::reportedPort(server.output(), kAccepting)) != 0; }))
        << server.output();
    shim = std::make_unique<HeaderShim>(io, testing::testConnectionId(),
                                        udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    openChannel();
    link->connect();
    ASSERT_TRUE(waitFor([&] { return closed(); })) << server.output();
    EXPECT_FALSE(connected());
    // The refusal comes from the server in this role, so the log must show the alert as received.
    EXPECT_FALSE(logger->matching("DTLS alert received: fatal no application protocol").empty());
}

TEST_F(DtlsInteropTest, ServerRoleAgainstOpensslClient)
{
    // There is no peer address yet: s_client picks its own port, and the shim can learn it only
    // from the client's first packet.
    shim = std::make_unique<HeaderShim>(io, testing::testConnectionId(), std::nullopt);
    // Keeps the link's own Client Hellos from reaching the tool. The link starts as a client and
    // changes role only when the peer's Client Hello arrives.
    shim->dropLinkClientHellos = true;
    openChannel();
    link->connect();
    // The shim learns the link's address from the first packet the link sends. If the client
    // started sooner, its hello would have nowhere to go.
    ASSERT_TRUE(waitFor([&] { return shim->linkKnown(); }));

    Process client(clientCommand("v5"));
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFor([&] { return connected() || closed(); })) << client.output();
    ASSERT_TRUE(connected()) << client.output();
    EXPECT_FALSE(logger->matching("Got Client Hello. Switching to server mode").empty());
    EXPECT_EQ(link->getDeviceFingerprint(), testing::deviceKeys().fingerprint()) << "s_client's key";
    // The tool's output can lag behind the link's CONNECTED event, so this line is awaited rather
    // than checked at once.
    ASSERT_TRUE(waitFor([&] { return client.contains("ALPN protocol: v5"); })) << client.output();

    link->asyncSend(Bytes{'t', 'o', ' ', 'c', 'l', 'i', 'e', 'n', 't', '\n'}, [](const boost::system::error_code&) {});
    ASSERT_TRUE(waitFor([&] { return client.contains("to client\n"); })) << client.output();
    client.write("to server\n");
    ASSERT_TRUE(waitFor([&] { return received("to server"); }));

    client.write(keepAliveRequest);
    ASSERT_TRUE(waitFor([&] { return client.contains(keepAliveResponse); })) << client.output();

    // End of input makes s_client close with close_notify.
    client.closeStdin();
    // The test never calls close on the link: the client's close_notify alone must bring it to
    // CLOSED.
    ASSERT_TRUE(waitFor([&] { return closed(); })) << client.output();
    EXPECT_TRUE(waitFor([&] { return client.hasExited(); }));
}

TEST_F(DtlsInteropTest, ServerRoleRefusesWrongAlpn)
{
    shim = std::make_unique<HeaderShim>(io, testing::testConnectionId(), std::nullopt);
    shim->dropLinkClientHellos = true;
    openChannel();
    link->connect();
    ASSERT_TRUE(waitFor([&] { return shim->linkKnown(); }));
    // The client offers only v4, so the link in the server role has to refuse it.
    Process client(clientCommand("v4"));
    ASSERT_TRUE(waitFor([&] { return closed(); })) << client.output();
    EXPECT_FALSE(connected());
    // Here the link makes the decision, so the alert is logged as sent, where the client role logs
    // it as received.
    EXPECT_FALSE(logger->matching("DTLS alert sent: fatal no application protocol").empty());
    // The link reports CLOSED on its own side, and the alert may still be on its way to the
    // client, so its output needs a wait of its own.
    EXPECT_TRUE(waitFor([&] { return client.contains("no application protocol"); })) << client.output();
}

} // namespace
} // namespace velto::connection
