#pragma once
// Both ends of a CoAP link in one process: a carrier that hands datagrams to a
// peer function through the I/O context, and a small responder built on the codec.

#include <coap_cpp/coap_connection.hpp>

#include <coap/velto_coap_codec.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velto::coaptest {

using Bytes = std::vector<uint8_t>;

class MemoryConnection : public coap::CoapConnection {
public:
    explicit MemoryConnection(boost::asio::io_context& io) : io_(io) {}

    void asyncSendCoap(std::span<const uint8_t> data, SendHandler handler) override
    {
        Bytes datagram(data.begin(), data.end());
        if (keepSent) {
            sent.push_back(datagram);
        }
        if (holdSends) {
            held.push_back(std::move(handler));
        } else {
            boost::asio::post(io_, [handler = std::move(handler)]() { handler({}); });
        }
        if (peer) {
            boost::asio::post(io_, [this, datagram]() {
                if (peer) {
                    peer(datagram);
                }
            });
        }
    }
    bool isConnected() override { return connected; }
    uint16_t maxPacketSize() override { return 1024; }

    // Runs the send completions held back while holdSends was set.
    void releaseSends()
    {
        auto handlers = std::move(held);
        held.clear();
        for (auto& h : handlers) {
            h({});
        }
    }

    bool connected = true;
    bool holdSends = false;
    bool keepSent = true;
    std::vector<Bytes> sent;
    std::vector<SendHandler> held;
    // Sees every datagram the client sends, after the send call returned.
    std::function<void(const Bytes&)> peer;

private:
    boost::asio::io_context& io_;
};

// Answers every confirmable request piggybacked: 2.05 with `body` for GET,
// 2.31/2.04 with the request's Block1 for uploads.
class SmallResponder {
public:
    Bytes body = {'h', 'e', 'l', 'l', 'o'};
    size_t uploadedBytes = 0;
    size_t requests = 0;

    // The answer to one request datagram, or nothing when it is not a request.
    Bytes answer(const Bytes& datagram)
    {
        velto_coap_message m;
        if (!velto_coap_decode_message(datagram.data(), datagram.size(), &m) || m.code == 0 ||
            m.type != VELTO_COAP_TYPE_CONFIRMABLE) {
            return {};
        }
        ++requests;
        velto_coap_header h{};
        h.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
        h.messageId = m.messageId;
        h.tokenLength = m.tokenLength;
        std::copy(m.token, m.token + m.tokenLength, h.token);
        uint8_t buffer[1200];
        uint8_t* end = buffer + sizeof(buffer);
        uint8_t* p = nullptr;
        uploadedBytes += m.payloadLength;
        if (m.hasBlock1) {
            h.code = (m.block1 & 8) ? 0x5F : 0x44;
            p = velto_coap_encode_header(&h, buffer, end);
            p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_BLOCK1, m.block1, p, end);
        } else if (m.code == 1) {
            h.code = 0x45;
            p = velto_coap_encode_header(&h, buffer, end);
            p = velto_coap_encode_payload(body.data(), body.size(), p, end);
        } else {
            h.code = 0x44;
            p = velto_coap_encode_header(&h, buffer, end);
        }
        return p ? Bytes(buffer, p) : Bytes();
    }
};

} // namespace velto::coaptest
