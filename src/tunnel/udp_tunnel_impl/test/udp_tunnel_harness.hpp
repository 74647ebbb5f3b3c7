/*
 * Drives a whole client connection against a device played by the test, on one thread, so
 * asynchronous work advances only while run() or runUntil() turns the I/O context. A test calls
 * connect() before it opens tunnels. What the client then sends reaches the peer callback of the
 * fake channel, passes through the device's DTLS engine and is sorted by drainDevice() into
 * requests and datagrams. Requests go to the replaceable answer function, whose result is sent
 * back at once or withheld so that the test can call reply() later. Datagrams are recorded and,
 * while echoDatagrams is set, sent back.
 */
#pragma once
// A connected client connection whose device end lives in memory: the real
// connection, CoAP client, datagram layer and DTLS link, a DTLS server engine
// behind a fake channel, and a device stand-in that records the CoAP
// requests and datagrams it gets and answers as the test says. Local
// applications are UDP sockets on 127.0.0.1. One I/O context, one thread.

#include <coap/velto_coap_codec.h>
#include <connection/connection.hpp>
#include <connection/test/link_fakes.hpp>
#include <context/context.hpp>
#include <streaming_cpp/varint.hpp>
#include <tunnel/tunnelling.hpp>
#include <tunnel/udp_tunnel.hpp>
#include <tunnel/udp_tunnel_impl/udp_tunnel_idle_clock.hpp>
#include <tunnel/udp_tunnel_impl/udp_tunnel_impl.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto::tunnel::testing {

using Bytes = std::vector<uint8_t>;
using boost::asio::ip::udp;

// Filled by handleCoap() from a decoded message. The message id and token are kept because reply()
// has to repeat them, possibly long after the message itself is gone.
struct DeviceRequest {
    int method = 0; // 1 GET, 2 POST, 3 PUT, 4 DELETE
    std::string path;
    std::optional<uint16_t> contentFormat;
    Bytes payload;
    uint16_t messageId = 0;
    Bytes token;
};

// The status is the CoAP code written as a decimal, so 205 stands for 2.05. Without a content
// format the option is left out of the message altogether, which is not the same as sending format
// 0.
struct DeviceReply {
    uint16_t status = 205;
    std::optional<uint16_t> contentFormat;
    Bytes payload;
};

struct DeviceDatagram {
    uint64_t id = 0;
    Bytes payload;
};

inline Bytes cbor(const nlohmann::json& value)
{
    return nlohmann::json::to_cbor(value);
}

// 60 is the number CoAP registers for CBOR; a reply with another format, or none, is refused by
// the look-up.
inline DeviceReply serviceReply(const std::string& id)
{
    return DeviceReply{205, 60, cbor({{"Id", id}, {"Type", "udp"}})};
}

// The default size, 65507, is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header
// and 8 of UDP header.
inline DeviceReply grantReply(uint64_t port, uint64_t maxSize = 65507, uint64_t idleTimeout = 30)
{
    return DeviceReply{201, 60, cbor({{"DatagramPort", port}, {"MaxDatagramSize", maxSize}, {"IdleTimeout", idleTimeout}})};
}

inline const std::string kServicePrefix = "experimental/udp-tunnels/services/";

// A local application: a UDP socket on 127.0.0.1 that keeps what it receives.
class LocalApp {
public:
    // Port 0 lets the system pick a free port, which endpoint() then reports. The first receive
    // starts in the body, when the buffer and sender address declared after the socket already
    // exist.
    explicit LocalApp(boost::asio::io_context& io) : socket_(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        receive();
    }
    ~LocalApp()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    void sendTo(uint16_t port, const Bytes& data)
    {
        boost::system::error_code ec;
        socket_.send_to(boost::asio::buffer(data), udp::endpoint(boost::asio::ip::address_v4::loopback(), port), 0,
                        ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    std::vector<Bytes> received;

private:
    // Keeps one receive pending at a time and starts the next only after the data is copied out,
    // because every receive writes into the same buffer.
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       // Closing the socket ends the pending receive with an error
                                       // that is delivered later, when the object may be gone, so
                                       // this path returns without touching a member.
                                       if (ec) {
                                           return;
                                       }
                                       received.emplace_back(buffer_.begin(), buffer_.begin() + n);
                                       receive();
                                   });
    }

    udp::socket socket_;
    // Larger than any UDP payload, so a received datagram is never cut short.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
    udp::endpoint from_;
};

class UdpTunnelHarness : public ::testing::Test {
protected:
    using Answer = std::function<std::optional<DeviceReply>(const DeviceRequest&)>;

    // The idle clock is reset through a static call, both here and in TearDown(), so that a time
    // set by one test does not carry over to the next.
    void SetUp() override
    {
        UdpTunnelIdleClock::reset();
        context.init();
        connection = connection::Connection::create(context);
    }
    void TearDown() override
    {
        connection->stop();
        context.stop();
        // Gives the handlers that the two stops leave behind a chance to run while the fixture's
        // members still exist.
        run(std::chrono::milliseconds(20));
        UdpTunnelIdleClock::reset();
    }

    // Connects the connection to the in-memory device.
    void connect()
    {
        ASSERT_EQ(connection->setPrivateKey(velto::testing::clientKeys().key), CommonError::ok);
        ASSERT_EQ(connection->setOptions(R"({"Remote":false,"Local":false,"Rendezvous":false})"), CommonError::ok);
        ASSERT_EQ(connection->enableDirectCandidates(), CommonError::ok);
        device.connectionId = connection->getConnectionId();
        std::optional<boost::system::error_code> result;
        connection->connect([&](const boost::system::error_code& ec) { result = ec; });
        channel = std::make_shared<velto::testing::FakeChannel>(io, connection->nextChannelId(), "memory");
        // Runs for each packet the client puts on the channel, handshake included. The size is
        // noted before decryption, and the device is drained right away because one packet may
        // yield any number of decrypted chunks.
        channel->peer = [this](Bytes packet, std::shared_ptr<velto::testing::FakeChannel> from) {
            channelPackets.push_back(packet.size());
            device.receive(packet, from);
            drainDevice();
        };
        device.connectTo(connection->getDtls());
        connection->getDtls()->addChannel(channel);
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        ASSERT_EQ(*result, CommonError::ok);
    }

    // The usual device: the service "echo" exists, flows get ports from 64 up,
    // DELETE answers 2.02.
    std::optional<DeviceReply> standardAnswer(const DeviceRequest& r)
    {
        // Only the service "echo" is known. Each POST for a flow takes the next port, so the first
        // flow gets 64 and the second 65; whatever matches none of the cases gets 4.04.
        if (r.method == 1 && r.path == kServicePrefix + "echo") {
            return serviceReply("echo");
        }
        if (r.method == 2 && r.path == kServicePrefix + "echo/flows") {
            return grantReply(nextPort++, peerMaxDatagramSize, idleTimeoutSeconds);
        }
        if (r.method == 4) {
            return DeviceReply{202, std::nullopt, {}};
        }
        return DeviceReply{404, std::nullopt, {}};
    }

    std::shared_ptr<UdpTunnel> openTunnel(const std::string& service = "echo", uint16_t port = 0,
                                          std::optional<uint64_t> threshold = std::nullopt)
    {
        auto tunnel = connection->createUdpTunnel();
        // The threshold has to be set before asyncOpen(), since the tunnel refuses a change once
        // an open has begun.
        if (threshold) {
            EXPECT_EQ(tunnel->setFragmentThreshold(*threshold), CommonError::ok);
        }
        std::optional<boost::system::error_code> result;
        tunnel->asyncOpen(service, port, [&](const boost::system::error_code& ec) { result = ec; });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        // If the wait timed out there is no result; never_here then makes the comparison fail
        // instead of reading an empty optional.
        EXPECT_EQ(result.value_or(CommonError::never_here), CommonError::ok);
        return tunnel;
    }
    static uint16_t portOf(const std::shared_ptr<UdpTunnel>& tunnel)
    {
        uint16_t port = 0;
        EXPECT_EQ(tunnel->getLocalPort(&port), CommonError::ok);
        return port;
    }

    // Answers a held request.
    void reply(const DeviceRequest& request, const DeviceReply& answer)
    {
        // The reply travels in the acknowledgement itself: the message id ties it to the request
        // being acknowledged and the token ties it to the exchange.
        velto_coap_header header{};
        header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
        header.code = velto_coap_code_from_decimal(answer.status);
        header.messageId = request.messageId;
        std::copy(request.token.begin(), request.token.end(), header.token);
        header.tokenLength = static_cast<uint8_t>(request.token.size());
        // Header, option and payload together have to fit in these 1400 bytes; there is no
        // block-wise transfer for larger answers.
        Bytes out(1400);
        uint8_t* end = out.data() + out.size();
        uint8_t* p = velto_coap_encode_header(&header, out.data(), end);
        // CoAP places options ahead of the payload, so the content format is encoded first.
        if (answer.contentFormat) {
            p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT, *answer.contentFormat, p, end);
        }
        p = velto_coap_encode_payload(answer.payload.data(), answer.payload.size(), p, end);
        ASSERT_NE(p, nullptr);
        out.resize(static_cast<std::size_t>(p - out.data()));
        device.send(out, channel);
    }

    // A connection datagram from the device.
    void sendDatagram(uint64_t id, const Bytes& payload)
    {
        // The same three bytes drainDevice() looks for, followed by the id as a variable-length
        // integer. Id 64 takes two bytes, so a payload of 10 bytes makes a packet of 15.
        Bytes packet{0x06, 0x00, 0x01};
        streaming::Varint::encode(packet, id);
        packet.insert(packet.end(), payload.begin(), payload.end());
        device.send(packet, channel);
    }

    // Matches the whole path, not a prefix, and returns copies in order of arrival.
    std::vector<DeviceRequest> requestsTo(int method, const std::string& path) const
    {
        std::vector<DeviceRequest> out;
        for (auto& r : requests) {
            if (r.method == method && r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<DeviceDatagram> datagramsOn(uint64_t id) const
    {
        std::vector<DeviceDatagram> out;
        for (auto& d : datagrams) {
            if (d.id == id) {
                out.push_back(d);
            }
        }
        return out;
    }

    void run(std::chrono::milliseconds span)
    {
        // An I/O context that ran out of work stays stopped, and run_for() would return at once
        // without this restart.
        io.restart();
        io.run_for(span);
    }
    // Returns whether the condition came true within the limit, so callers wrap it in an EXPECT or
    // ASSERT.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        return velto::testing::runUntil(io, done, limit);
    }

    // Declared first and therefore destroyed last: the context, the device and the channel are all
    // built on it.
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    context::Context context{io, logger};
    std::shared_ptr<connection::Connection> connection;
    velto::testing::FakeDevice device{io, logger};
    std::shared_ptr<velto::testing::FakeChannel> channel;

    // What the device does with a CoAP request; nullopt holds it unanswered.
    Answer answer = [this](const DeviceRequest& r) { return standardAnswer(r); };
    // Starts at the first value that needs two bytes as a variable-length integer.
    uint64_t nextPort = 64;
    uint64_t peerMaxDatagramSize = 65507;
    uint64_t idleTimeoutSeconds = 30;
    bool echoDatagrams = true;

    std::vector<DeviceRequest> requests;
    std::vector<DeviceDatagram> datagrams;
    // Sizes as seen on the channel, that is of encrypted packets, not of the datagrams inside
    // them.
    std::vector<std::size_t> channelPackets;

private:
    void drainDevice()
    {
        // The chunks are taken out before any is handled, because a handler sends answers and the
        // received list must not change under the loop. The clear() leaves the moved-from vector
        // in a known, empty state.
        auto chunks = std::move(device.received);
        device.received.clear();
        for (auto& chunk : chunks) {
            // The two tests cannot both match: 06 has bit 0x40 clear, while a CoAP version 1
            // message starts with the bits 01, for example 0x42 for a confirmable request with a
            // two-byte token. Chunks of any other kind are ignored.
            if (chunk.size() >= 3 && chunk[0] == 0x06 && chunk[1] == 0x00 && chunk[2] == 0x01) {
                handleDatagram(std::span<const uint8_t>(chunk).subspan(3));
            } else if (!chunk.empty() && (chunk[0] & 0x40) != 0) {
                handleCoap(chunk);
            }
        }
    }
    void handleDatagram(std::span<const uint8_t> data)
    {
        uint64_t id = 0;
        uint8_t length = 0;
        ASSERT_TRUE(streaming::Varint::decode(data, id, length));
        Bytes payload(data.begin() + length, data.end());
        datagrams.push_back({id, payload});
        // Sent under the id it came in on, so it returns to the same flow. It is recorded first,
        // and therefore counted whether or not it is echoed.
        if (echoDatagrams) {
            sendDatagram(id, payload);
        }
    }
    void handleCoap(const Bytes& message)
    {
        velto_coap_message m{};
        // Code 0 is an empty message such as a bare acknowledgement, and codes from 32 up are not
        // requests; 2.05, for instance, is 69. Only codes 1 to 31 go on, and they serve directly
        // as the method number.
        if (!velto_coap_decode_message(message.data(), message.size(), &m) || m.code == 0 || m.code >= 32) {
            return;
        }
        // A retransmission of a request already seen.
        if (!seenMessageIds_.insert(m.messageId).second) {
            return;
        }
        DeviceRequest r;
        r.method = m.code;
        r.messageId = m.messageId;
        r.token.assign(m.token, m.token + m.tokenLength);
        velto_coap_option_iterator it;
        velto_coap_option_iterator_init(&it, m.options, m.options + m.optionsLength);
        while (velto_coap_option_iterator_next(&it) != nullptr) {
            if (it.option == VELTO_COAP_OPTION_URI_PATH) {
                // Each Uri-Path option holds one segment. Joining "echo" and "flows" gives
                // "echo/flows", with no leading slash, which is why kServicePrefix has none
                // either.
                if (!r.path.empty()) {
                    r.path += "/";
                }
                r.path.append(reinterpret_cast<const char*>(it.valueBegin),
                              static_cast<std::size_t>(it.valueEnd - it.valueBegin));
            }
        }
        if (m.hasContentFormat) {
            r.contentFormat = m.contentFormat;
        }
        if (m.payload != nullptr) {
            r.payload.assign(m.payload, m.payload + m.payloadLength);
        }
        // Recorded before the answer function runs, so a request that is held still shows up in
        // the list.
        requests.push_back(r);
        if (auto a = answer(r)) {
            reply(r, *a);
        }
    }

    // Lasts for the whole test, so a request that the client repeats while it is held is recorded
    // and answered once, and counts taken from requests are counts of distinct requests.
    std::set<uint16_t> seenMessageIds_;
};

} // namespace velto::tunnel::testing
