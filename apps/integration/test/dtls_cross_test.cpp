// The client library's DTLS link, with its OpenSSL engine in the client role,
// against the device runtime's DTLS server on mbedtls, on loopback: handshake,
// fingerprints on both sides, CoAP with a block-wise response, and close.

#include "integration_support.hpp"

#include <coap_cpp/coap_client.hpp>
#include <connection/channel.hpp>
#include <connection/connection_data_dispatcher.hpp>
#include <connection/connection_dtls.hpp>
#include <connection/test/interop_support.hpp>
#include <dtls_openssl/key_material.hpp>
#include <util/test/capture_logger.hpp>
#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::integration {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// What the connection object would be to the link: it counts the link's
// events and hands CoAP records to the CoAP client.
class LinkUser : public connection::ConnectionDataDispatcher, public coap::CoapConnection {
public:
    void handleData(std::span<const uint8_t> data) override
    {
        // CoAP version 1 puts the bits 01 at the top of the first byte, so a confirmable message
        // with a 4-byte token starts with 0x44 and passes. The emptiness check must come first,
        // and coap is null until SetUp() has made it.
        if (!data.empty() && (data[0] & 0x40) != 0 && coap) {
            coap->handlePacket(data);
        }
    }
    void handleConnectionEvent(connection::ConnectionEvent event) override
    {
        if (event == connection::ConnectionEvent::CONNECTED) {
            connected++;
        } else if (event == connection::ConnectionEvent::CLOSED) {
            closed++;
        }
    }
    void asyncSendCoap(std::span<const uint8_t> data, SendHandler handler) override
    {
        if (auto l = link.lock()) {
            l->asyncSend(data, std::move(handler));
        }
    }
    // One close makes this false for good, even if a later CONNECTED event is counted.
    bool isConnected() override { return connected > 0 && closed == 0; }
    uint16_t maxPacketSize() override { return 1024; }

    // Weak, because the link is constructed with a shared pointer to this object and a strong
    // pointer back could keep both alive.
    std::weak_ptr<connection::ConnectionDtls> link;
    std::shared_ptr<coap::CoapClient> coap;
    int connected = 0;
    int closed = 0;
};

// Drives io on the calling thread until done() holds, or returns false after the limit. The link's
// and client's handlers run inside this call, so the plain counters in LinkUser need no lock.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // run_for() leaves the context stopped when it runs out of work, and without a restart the
        // next call would return at once.
        io.restart();
        io.run_for(5ms);
    }
    return true;
}

class DtlsCrossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
        channel = std::make_shared<velto::testing::UdpChannel>(
            io, 1, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), device.localPort));
        ASSERT_FALSE(clientKey.empty());
        ASSERT_FALSE(link->setPrivateKey(clientKey));
        ASSERT_FALSE(link->setCertificate(createSelfSignedCertificate(clientKey).value_or("")));
        user->link = link;
        user->coap = std::make_shared<coap::CoapClient>(io, logger, user);
        channel->startReceive(link);
        link->addChannel(channel);
    }
    // Runs even when an ASSERT in SetUp() failed, so coap and channel may still be null here.
    void TearDown() override
    {
        if (user->coap) {
            user->coap->stop();
        }
        link->stop();
        if (channel) {
            channel->close();
        }
        // Lets handlers cancelled by the stops above finish while the objects they use still
        // exist.
        io.restart();
        io.run_for(20ms);
    }

    struct Result {
        boost::system::error_code ec;
        coap::CoapResponse response;
        bool done = false;
    };
    Result get(const std::string& path)
    {
        // Shared with the callback, so an answer that comes after the wait has timed out does not
        // write into a stack frame that is gone.
        auto result = std::make_shared<Result>();
        auto request = user->coap->createRequest(1, path);
        request->asyncExecute([result](const boost::system::error_code& ec, const coap::CoapResponse& response) {
            result->ec = ec;
            result->response = response;
            result->done = true;
        });
        EXPECT_TRUE(runUntil(io, [&] { return result->done; })) << path;
        return *result;
    }
    bool handshake()
    {
        if (link->connect()) {
            return false;
        }
        // Waiting for either event lets a failed handshake end at once instead of at the 10 s
        // limit. A close without a connect then gives false, and so does a second CONNECTED event.
        return runUntil(io, [&] { return user->connected > 0 || user->closed > 0; }) && user->connected == 1;
    }

    LoopbackDevice device;
    // Declared before the logger, link and channel, so it is destroyed after them.
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>(log::WARN);
    std::string clientKey = createPrivateKey();
    std::shared_ptr<LinkUser> user = std::make_shared<LinkUser>();
    std::shared_ptr<connection::ConnectionDtls> link =
        std::make_shared<connection::ConnectionDtls>(io, logger, util::makeRandomId(), user);
    // Made once the device has its port.
    std::shared_ptr<velto::testing::UdpChannel> channel;
};

TEST_F(DtlsCrossTest, HandshakeFingerprintsAndCoapIncludingBlockwise)
{
    // 3000 bytes exceed the 1024 that maxPacketSize() reports, so the answer needs several blocks.
    // The 26-letter cycle does not line up with block sizes: offset 1024 holds 'k' (1024 % 26 =
    // 10), not 'a', so a repeated or swapped neighbouring block shows.
    std::string big(3000, 0);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    // Made before the handshake so that the OPENED event is not missed.
    velto_test::ConnectionEvents events(device.device);
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    velto_test::CoapResponder large(device.device, VELTO_DEVICE_COAP_GET, {"big"}, big, 205, 60);
    ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(large.initResult, VELTO_DEVICE_OK);

    ASSERT_TRUE(handshake());
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);

    // Each side knows the other by the SHA-256 of its public key.
    std::string deviceExpected = publicKeySha256(device.privateKey);
    std::string clientExpected = publicKeySha256(clientKey);
    // 32 bytes in hex are 64 digits. This rules out the comparisons below passing on two empty
    // strings.
    ASSERT_EQ(deviceExpected.size(), 64u);
    ASSERT_EQ(clientExpected.size(), 64u);
    std::optional<Fingerprint> seenByClient = link->getDeviceFingerprint();
    ASSERT_TRUE(seenByClient.has_value());
    EXPECT_EQ(util::toHex(std::span<const uint8_t>(seenByClient->data(), seenByClient->size())), deviceExpected);
    EXPECT_EQ(device.clientFingerprint(ref), clientExpected);
    EXPECT_EQ(device.ownFingerprint(), deviceExpected);

    Result small = get("/hello");
    ASSERT_FALSE(small.ec) << small.ec.message();
    EXPECT_EQ(small.response.getStatusCode(), 205);
    EXPECT_EQ(std::string(small.response.getPayload().begin(), small.response.getPayload().end()), "world");

    Result blockwise = get("/big");
    ASSERT_FALSE(blockwise.ec) << blockwise.ec.message();
    EXPECT_EQ(blockwise.response.getStatusCode(), 205);
    EXPECT_EQ(blockwise.response.getContentFormat(), 60);
    EXPECT_EQ(std::string(blockwise.response.getPayload().begin(), blockwise.response.getPayload().end()), big);

    Result missing = get("/nothing/here");
    // A 4.04 is still an answer, so the error code stays clear and only the status tells of the
    // missing path.
    ASSERT_FALSE(missing.ec);
    EXPECT_EQ(missing.response.getStatusCode(), 404);
    EXPECT_EQ(hello.served(), 1);
    // The block requests of one transfer count as a single served request.
    EXPECT_EQ(large.served(), 1);

    // A close from the client reaches the device as a closed connection.
    EXPECT_FALSE(link->close());
    // The client's io runs only when the test drives it, so whatever close() left to it must go
    // out before next() blocks this thread.
    io.restart();
    io.run_for(50ms);
    ASSERT_TRUE(events.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);
}

TEST_F(DtlsCrossTest, DeviceCloseEndsTheClientLink)
{
    ASSERT_TRUE(handshake());
    velto_device_close(device.device, device.future);
    std::atomic<bool> closed{false};
    // The wait blocks, while this thread has to keep running io for the client to take part in the
    // close. The flag is atomic because the two threads share it; user->closed changes only on
    // this one.
    std::thread waiter([&] {
        velto_test::FutureWaiter(device.future).wait();
        closed = true;
    });
    EXPECT_TRUE(runUntil(io, [&] { return user->closed > 0 && closed.load(); }));
    waiter.join();
    // The loop above accepts any count over zero; this checks that the close was reported just
    // once.
    EXPECT_EQ(user->closed, 1);
}

} // namespace
} // namespace velto::integration
