#pragma once
// The stream layer of one connection: hands out stream ids and streams,
// routes incoming stream datagrams to their stream, answers datagrams for
// unknown ids with a reset, queues streams that the peer opens, and aborts
// all of its streams when it stops.

#include "stream.hpp"
#include "streaming_allocator.hpp"
#include "streaming_connection.hpp"

#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/queue.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::streaming {

class StreamImpl;

// The 0x05 type byte and the stream id that start every stream datagram.
std::vector<uint8_t> streamPacketPrefix(uint64_t streamId);

struct StreamingConfig {
    bool isClient = true;            // client ids are even, server ids odd
    bool acceptPeerStreams = false;  // a SYN on a new peer id creates a stream
    std::optional<std::size_t> maxRecvMemory;
    std::optional<std::size_t> maxSendMemory;
    uint32_t startSequenceNumber = 0; // for the streams this side opens
    bool disableNonce = false;

    // "isClient: 1 acceptPeerStreams: 0 startSequenceNumber: 0", budgets only when set.
    std::string toString() const;
};

class StreamingImpl : public std::enable_shared_from_this<StreamingImpl> {
public:
    using WaitHandler = std::function<void(const boost::system::error_code&, std::shared_ptr<Stream>)>;
    using SendHandler = StreamingConnection::SendHandler;

    // The last ids handed out: 2^62 - 2 by a client, 2^62 - 1 by a server.
    static constexpr uint64_t MAX_STREAM_ID = 0x3FFFFFFFFFFFFFFFull;

    StreamingImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                  const std::shared_ptr<StreamingConnection>& connection, StreamingConfig config);
    StreamingImpl(const StreamingImpl&) = delete;
    StreamingImpl& operator=(const StreamingImpl&) = delete;

    // A stream for this side to open; empty once the id space is used up.
    // After stop the stream is returned already aborted.
    std::shared_ptr<Stream> createStream();
    // One datagram, its 0x05 type byte included.
    void handlePacket(std::span<const uint8_t> packet);
    void stop();
    void asyncWaitForStream(WaitHandler handler);

    // For the streams.
    void sendRst(uint64_t streamId);
    // Without a connection the datagram is dropped, the handler never runs
    // and the result is false.
    bool asyncSendPacket(std::span<const uint8_t> packet, SendHandler handler);
    void addToListenQueue(std::shared_ptr<StreamImpl> stream);
    void removeStream(const std::shared_ptr<StreamImpl>& stream);
    std::optional<uint64_t> nextResponderNonce();
    std::weak_ptr<StreamingConnection> getConnection() const { return connection_; }
    std::shared_ptr<StreamingAllocator> getAllocator() const { return allocator_; }
    const StreamingConfig& getConfig() const { return config_; }

    // The clock the streams pass into their engines, in milliseconds: the
    // steady clock, or one a test installs to run the layer in virtual time.
    using Clock = std::function<uint64_t()>;
    void setClock(Clock clock) { clock_ = std::move(clock); }
    uint32_t now() const { return static_cast<uint32_t>(clock_()); }

    bool isOwnStreamId(uint64_t streamId) const;
    std::shared_ptr<StreamImpl> findStream(uint64_t streamId);

private:
    friend class StreamingImplTestAccess;

    std::shared_ptr<StreamImpl> createResponderStream(uint64_t streamId);

    boost::asio::io_context& io_;
    std::weak_ptr<StreamingConnection> connection_;
    StreamingConfig config_;
    uint64_t nextStreamId_;
    bool stopped_ = false;
    std::map<uint64_t, std::shared_ptr<StreamImpl>> streams_;
    Queue<std::shared_ptr<Stream>> listenQueue_;
    std::shared_ptr<StreamingAllocator> allocator_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    uint64_t responderNonceCounter_ = 0;
    Clock clock_;
};

// The handle the connection keeps. Destroying it does not stop the layer.
class Streaming {
public:
    Streaming(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
              const std::shared_ptr<StreamingConnection>& connection, StreamingConfig config);

    std::shared_ptr<Stream> createStream();
    void handlePacket(std::span<const uint8_t> packet);
    void stop();
    // The next stream that the peer opened, to be accepted with asyncAccept.
    void asyncWaitForStream(StreamingImpl::WaitHandler handler);

    std::shared_ptr<StreamingImpl> getImpl() const { return impl_; }

private:
    std::shared_ptr<StreamingImpl> impl_;
};

} // namespace velto::streaming
