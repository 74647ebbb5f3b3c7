/*
 * Lets a test drive a DTLS link without sockets. What the link sends is recorded by a fake channel
 * and posted to the device, whose DTLS engine produces answers that are framed with the 16-byte
 * connection header and posted back to the link. Packets cross between the ends through the I/O
 * context, so they arrive when the test runs that context and not inside the send that caused
 * them. A test attaches the channels, connects the device to the link, starts the handshake and
 * then runs the context until a condition on the recorded state holds.
 */
#pragma once
// In-memory stand-ins for what surrounds a DTLS link: the connection above it,
// channels below it and a device at the other end of the channels.

#include <connection/channel.hpp>
#include <connection/connection_data_dispatcher.hpp>
#include <connection/connection_dtls.hpp>
#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/keep_alive.hpp>
#include <dtls_openssl/openssl_dtls.hpp>
#include <dtls_openssl/test/dtls_pair.hpp>
#include <util/common_error.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::testing {

using Bytes = std::vector<uint8_t>;

inline const KeyPair& clientKeys()
{
    // Made on the first call and kept for the whole process, so a fingerprint taken in one place
    // equals one taken later in another.
    static const KeyPair k = KeyPair::make();
    return k;
}
inline const KeyPair& deviceKeys()
{
    static const KeyPair k = KeyPair::make();
    return k;
}

inline util::RandomId testConnectionId()
{
    // Byte i is 0xA0 + i, so byte 3 is 0xA3. The device puts this id in its headers by default.
    util::RandomId id;
    for (std::size_t i = 0; i < id.size(); i++) {
        id[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return id;
}

class FakeConnection : public connection::ConnectionDataDispatcher {
public:
    void handleData(std::span<const uint8_t> d) override
    {
        // The span does not own its bytes, so they are copied. Recording comes before the
        // callback, which can then already find the entry in the list.
        data.emplace_back(d.begin(), d.end());
        if (onData) {
            onData(d);
        }
    }
    void handleConnectionEvent(connection::ConnectionEvent e) override
    {
        events.push_back(e);
        if (onEvent) {
            onEvent(e);
        }
    }
    int count(connection::ConnectionEvent e) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }

    std::vector<Bytes> data;
    std::vector<connection::ConnectionEvent> events;
    std::function<void(std::span<const uint8_t>)> onData;
    std::function<void(connection::ConnectionEvent)> onEvent;
};

// A path that records what is sent on it and, when a peer is set, hands each
// datagram to it later on the I/O context.
class FakeChannel : public Channel, public std::enable_shared_from_this<FakeChannel> {
public:
    using Peer = std::function<void(Bytes, std::shared_ptr<FakeChannel>)>;

    FakeChannel(boost::asio::io_context& io, uint8_t id, std::string name) : io_(io), name_(std::move(name))
    {
        setChannelId(id);
    }

    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override
    {
        // The datagram is posted before its completion, so on a single-threaded context the peer
        // sees the packet before the sender learns that it was sent.
        sent.emplace_back(data.begin(), data.end());
        if (peer) {
            // The closure owns a copy of the bytes, since the sent list may grow and move before
            // it runs. It also keeps the channel alive, which requires the channel to be owned by
            // a shared_ptr.
            boost::asio::post(io_, [p = peer, copy = sent.back(), self = shared_from_this()]() { p(copy, self); });
        }
        if (holdCompletions) {
            held.push_back(std::move(handler));
        } else {
            // The result is the one set at the time of the send. An error here does not stop the
            // peer from getting the datagram.
            boost::asio::post(io_, [h = std::move(handler), ec = sendResult]() { h(ec); });
        }
    }
    int getType() override { return DIRECT; }
    std::string getName() override { return name_; }

    void releaseHeld()
    {
        // The list is emptied before any handler runs, because a handler may send again and append
        // to it. Handlers run directly on the caller's stack, with the result set at the time of
        // release.
        auto handlers = std::move(held);
        held.clear();
        for (auto& h : handlers) {
            h(sendResult);
        }
    }

    std::vector<Bytes> sent;
    Peer peer;
    bool holdCompletions = false;
    boost::system::error_code sendResult;
    std::vector<SendHandler> held;

private:
    boost::asio::io_context& io_;
    std::string name_;
};

// The device end of a link: one OpenSSL DTLS engine (server role unless told
// otherwise) that answers on the channel a packet came from, echoing its id.
class FakeDevice {
public:
    FakeDevice(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, int role = 1,
               std::vector<std::string> alpn = {"v5"})
        : io_(io), dtls_(logger, "fake_device")
    {
        OpenSSLDtlsOptions o;
        o.role = role;
        o.certificate = deviceKeys().certificate;
        o.privateKey = deviceKeys().key;
        o.alpnProtocols = std::move(alpn);
        o.cipherList = kDeviceCipherList;
        // A setup error is kept for the test to check, as the constructor does not report it in
        // another way.
        setupResult = dtls_.setup(o);
    }

    // Connects a channel's outgoing side to this device.
    void attach(const std::shared_ptr<FakeChannel>& channel)
    {
        // The callback holds a plain pointer, so the device must outlive the channel's use and any
        // packet still queued for it.
        channel->peer = [this](Bytes packet, std::shared_ptr<FakeChannel> from) { receive(packet, from); };
    }

    void receive(const Bytes& packet, std::shared_ptr<Channel> from)
    {
        // Packets without room for the header or without the 0xF0 mark are ignored and not
        // counted.
        if (packet.size() < 16 || packet[0] != 0xF0) {
            return;
        }
        packetsReceived++;
        std::span<const uint8_t> record(packet.data() + 16, packet.size() - 16);
        // A DTLS record header is 13 bytes long, so byte 0 is the content type (22, handshake) and
        // byte 13 the message type (1, ClientHello). Such a packet has already been counted as
        // received.
        if (ignoreClientHellos && record.size() > 13 && record[0] == 22 && record[13] == 1) {
            return;
        }
        // Until the handshake completes, records go to the handshake and not to read. The engine's
        // output is flushed even after a failure.
        if (!connected) {
            OpenSSLDtlsResult r = dtls_.handshake(record, OpenSSLDtls::Clock::now());
            if (r == OpenSSLDtlsResult::Ok) {
                connected = true;
            } else if (r != OpenSSLDtlsResult::WantMore) {
                failed = true;
            }
            flush(from);
            return;
        }
        std::vector<Bytes> chunks;
        OpenSSLDtlsResult r = dtls_.read(record, chunks);
        if (r == OpenSSLDtlsResult::PeerClosed) {
            peerClosed = true;
        }
        for (auto& chunk : chunks) {
            // Keep-alive requests are kept apart from application data, so they appear neither in
            // the received list nor in the echo.
            if (KeepAlive::isRequest(chunk)) {
                keepAliveRequests.push_back(chunk);
                if (answerKeepAlives) {
                    send(*KeepAlive::makeResponse(chunk), from);
                }
                continue;
            }
            received.push_back(chunk);
            if (echo) {
                send(chunk, from);
            }
        }
        flush(from);
    }

    // A device in the client role opens the handshake on a channel.
    void startHandshake(std::shared_ptr<Channel> on)
    {
        // An empty record makes the engine produce its first flight without any input.
        dtls_.handshake({}, OpenSSLDtls::Clock::now());
        flush(on);
    }

    void send(std::span<const uint8_t> data, std::shared_ptr<Channel> on)
    {
        if (dtls_.write(data) == OpenSSLDtlsResult::Ok) {
            flush(on);
        }
    }
    void closeNotify(std::shared_ptr<Channel> on)
    {
        dtls_.closeNotify();
        flush(on);
    }
    // Sends raw bytes as a record, as if the device had written them.
    void sendRaw(const Bytes& record, std::shared_ptr<Channel> on) { post(frame(record, on), on); }

    // Replies wait here while holdReplies is set.
    void releaseReplies()
    {
        // Releasing does not clear holdReplies, so later replies wait again until the next
        // release.
        auto replies = std::move(heldReplies);
        heldReplies.clear();
        for (auto& [packet, on] : replies) {
            post(packet, on);
        }
    }

    std::optional<Fingerprint> peerFingerprint() const { return dtls_.getPeerFingerprint(); }
    std::string alpn() const { return dtls_.getAlpnProtocol(); }

    // Sends the device's answers to a link.
    void connectTo(const std::shared_ptr<connection::ConnectionDtls>& link)
    {
        // A weak pointer keeps the device from extending the link's life; packets that arrive
        // after the link is gone are dropped.
        std::weak_ptr<connection::ConnectionDtls> weak = link;
        deliver = [weak](std::shared_ptr<Channel> on, const Bytes& packet) {
            if (auto target = weak.lock()) {
                target->handlePacket(std::move(on), packet);
            }
        };
    }

    // Where the device's connection packets go, later on the I/O context.
    std::function<void(std::shared_ptr<Channel>, const Bytes&)> deliver;
    util::RandomId connectionId = testConnectionId();
    boost::system::error_code setupResult;
    bool connected = false;
    bool failed = false;
    bool peerClosed = false;
    bool answerKeepAlives = true;
    bool echo = false;
    // Applies to what the engine produces. Raw records sent by a test bypass it.
    bool holdReplies = false;
    bool ignoreClientHellos = false;
    int packetsReceived = 0;
    std::vector<Bytes> received;
    std::vector<Bytes> keepAliveRequests;
    std::vector<std::pair<Bytes, std::shared_ptr<Channel>>> heldReplies;

private:
    Bytes frame(std::span<const uint8_t> record, const std::shared_ptr<Channel>& on)
    {
        // Layout: 0xF0 at byte 0, the connection id from byte 1, the channel id at byte 15 and the
        // record from byte 16. A 100-byte record gives a 116-byte packet.
        Bytes packet(16 + record.size());
        packet[0] = 0xF0;
        std::copy(connectionId.begin(), connectionId.end(), packet.begin() + 1);
        packet[15] = on ? on->getChannelId() : 0;
        std::copy(record.begin(), record.end(), packet.begin() + 16);
        return packet;
    }
    void flush(const std::shared_ptr<Channel>& on)
    {
        for (auto& p : dtls_.takeOutgoingPackets()) {
            Bytes packet = frame(recordOf(p), on);
            if (holdReplies) {
                heldReplies.emplace_back(std::move(packet), on);
            } else {
                post(std::move(packet), on);
            }
        }
    }
    void post(Bytes packet, std::shared_ptr<Channel> on)
    {
        // The delivery callback is copied now, so a packet posted before connectTo is dropped even
        // if the link is connected before the handler runs.
        boost::asio::post(io_, [d = deliver, packet = std::move(packet), on]() {
            if (d) {
                d(on, packet);
            }
        });
    }

    boost::asio::io_context& io_;
    OpenSSLDtls dtls_;
};

// Runs the I/O context until the condition holds or the time is up.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested first, so one that already holds succeeds even with a zero limit.
    // The limit is wall-clock time.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // A context that ran out of work stays stopped, and run_for would return at once without
        // this restart.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds span)
{
    // This may return before the span is over if the context runs out of work.
    io.restart();
    io.run_for(span);
}

} // namespace velto::testing
