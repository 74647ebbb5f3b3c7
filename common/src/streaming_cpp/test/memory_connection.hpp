#pragma once
// StreamingConnection test carriers on one io_context: a recording one whose
// datagrams the test inspects (with a fixture around it), and a lossy link
// between two stream layers.

#include <streaming_cpp/streaming.hpp>
#include <streaming_cpp/streaming_connection.hpp>
#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace velto::streaming {

// Reaches the layer's counters, to test the ends of the id and nonce spaces.
class StreamingImplTestAccess {
public:
    static void setNextStreamId(StreamingImpl& layer, uint64_t id) { layer.nextStreamId_ = id; }
    static void setResponderNonceCounter(StreamingImpl& layer, uint64_t value) { layer.responderNonceCounter_ = value; }
};

} // namespace velto::streaming

namespace velto::streaming::test {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs every handler that is ready, without waiting for timers.
inline void drain(boost::asio::io_context& io)
{
    io.restart();
    while (io.poll() > 0) {
    }
}

class CapturingLogger : public log::Logger {
public:
    void log(log::LogRecord record) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records.push_back(std::move(record));
    }
    bool isEnabled(int severity) override { return severity <= level; }
    bool has(const std::string& module, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : records) {
            if (r.module == module && r.message == message) {
                return true;
            }
        }
        return false;
    }
    int level = log::INFO;
    std::vector<log::LogRecord> records;

private:
    std::mutex mutex_;
};

// Keeps every datagram; completes sends on the next turn of the io_context.
class RecordingConnection : public StreamingConnection {
public:
    explicit RecordingConnection(boost::asio::io_context& io) : io_(io) {}
    void asyncSendStreaming(std::span<const uint8_t> packet, SendHandler handler) override
    {
        sent->emplace_back(packet.begin(), packet.end());
        if (holdCompletions) {
            held.push_back(std::move(handler));
            return;
        }
        boost::asio::post(io_, [handler = std::move(handler)]() { handler({}); });
    }
    bool isConnected() override { return connected; }
    uint16_t maxPacketSize() override { return packetSize; }

    bool connected = true;
    uint16_t packetSize = 1024;
    bool holdCompletions = false;
    // Shared so that tests can still look after the connection is gone.
    std::shared_ptr<std::vector<Bytes>> sent = std::make_shared<std::vector<Bytes>>();
    std::vector<SendHandler> held;

private:
    boost::asio::io_context& io_;
};

struct LinkOptions {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0; // share of datagrams held back a few milliseconds
    uint32_t seed = 1;
};

// One direction of a lossy link: datagrams go to the peer layer's handlePacket.
class LossyConnection : public StreamingConnection {
public:
    LossyConnection(boost::asio::io_context& io, LinkOptions options) : io_(io), options_(options), rng_(options.seed) {}

    void setPeer(std::weak_ptr<Streaming> peer) { peer_ = std::move(peer); }

    void asyncSendStreaming(std::span<const uint8_t> packet, SendHandler handler) override
    {
        sentCount++;
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        if (!blocked && chance(rng_) >= options_.loss) {
            auto bytes = std::make_shared<Bytes>(packet.begin(), packet.end());
            int copies = chance(rng_) < options_.duplicate ? 2 : 1;
            for (int i = 0; i < copies; i++) {
                if (chance(rng_) < options_.reorder) {
                    auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(2));
                    timer->async_wait([this, timer, bytes](const boost::system::error_code&) { deliver(*bytes); });
                } else {
                    boost::asio::post(io_, [this, bytes]() { deliver(*bytes); });
                }
            }
        } else {
            droppedCount++;
        }
        boost::asio::post(io_, [handler = std::move(handler)]() { handler({}); });
    }
    bool isConnected() override { return connected; }
    uint16_t maxPacketSize() override { return 1024; }

    bool connected = true;
    bool blocked = false; // drops everything while set
    uint64_t sentCount = 0;
    uint64_t droppedCount = 0;

private:
    void deliver(const Bytes& bytes)
    {
        if (auto peer = peer_.lock()) {
            peer->handlePacket(bytes);
        }
    }

    boost::asio::io_context& io_;
    LinkOptions options_;
    std::mt19937 rng_;
    std::weak_ptr<Streaming> peer_;
};

// One stream layer on a recording carrier; the test plays its peer.
class RecordingLayerTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(io);
    std::shared_ptr<std::vector<Bytes>> sent = connection->sent;
    std::unique_ptr<Streaming> layer;

    void make(bool isClient, bool acceptPeerStreams)
    {
        StreamingConfig config;
        config.isClient = isClient;
        config.acceptPeerStreams = acceptPeerStreams;
        layer = std::make_unique<Streaming>(io, logger, connection, config);
    }

    // Stops the layer and runs what that posts, while the test's locals live.
    void finish()
    {
        if (layer) {
            layer->stop();
        }
        drain(io);
    }

    void TearDown() override { finish(); }
};

} // namespace velto::streaming::test
