/*
 * Keeps a map from stream id to stream and drives it from both ends: createStream adds ids of this
 * side's parity, while handlePacket decodes a datagram's id, may add a stream for a peer's SYN and
 * passes the rest to the stream it finds. Streams send through asyncSendPacket and leave the map
 * through removeStream. The carrier is held weakly, so both send paths lock it first and send
 * nothing once it is gone. No lock guards the map or the counters, so calls into one layer must
 * not overlap. Streaming is a thin handle that forwards to a shared StreamingImpl.
 */
#include "streaming.hpp"

#include "stream_impl.hpp"
#include "varint.hpp"

#include <util/common_error.hpp>

#include <chrono>
#include <sstream>

namespace velto::streaming {

namespace {

constexpr uint8_t STREAM_TYPE = 0x05;
constexpr uint8_t FLAGS_SYN = 0x80;
constexpr uint8_t FLAGS_RST_BIT = 0x20;

uint64_t steadyMilliseconds()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint64_t>(ns / 1000000);
}

} // namespace

std::vector<uint8_t> streamPacketPrefix(uint64_t streamId)
{
    std::vector<uint8_t> prefix{STREAM_TYPE};
    Varint::encode(prefix, streamId);
    return prefix;
}

std::string StreamingConfig::toString() const
{
    std::ostringstream out;
    out << "isClient: " << (isClient ? 1 : 0) << " acceptPeerStreams: " << (acceptPeerStreams ? 1 : 0);
    if (maxRecvMemory) {
        out << " maxRecvMemory: " << *maxRecvMemory;
    }
    if (maxSendMemory) {
        out << " maxSendMemory: " << *maxSendMemory;
    }
    out << " startSequenceNumber: " << startSequenceNumber;
    return out.str();
}

// The config parameter is moved into config_, so the later initialisers read config_ instead. That
// works because config_ is declared before nextStreamId_ and allocator_, and members are
// initialised in declaration order.
StreamingImpl::StreamingImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                             const std::shared_ptr<StreamingConnection>& connection, StreamingConfig config)
    : io_(io),
      connection_(connection),
      config_(std::move(config)),
      nextStreamId_(config_.isClient ? 0 : 1),
      listenQueue_(io.get_executor()),
      allocator_(std::make_shared<StreamingAllocator>(config_.maxRecvMemory, config_.maxSendMemory)),
      logger_(logger),
      tracker_(logger, "velto::streaming::StreamingImpl"),
      clock_(&steadyMilliseconds)
{
}

// On a client, id 4 gives true == true and is its own; on a server the same id gives true == false
// and belongs to the peer.
bool StreamingImpl::isOwnStreamId(uint64_t streamId) const
{
    return (streamId % 2 == 0) == config_.isClient;
}

std::shared_ptr<StreamImpl> StreamingImpl::findStream(uint64_t streamId)
{
    auto it = streams_.find(streamId);
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> StreamingImpl::createStream()
{
    // The counter holds the last id handed out, so a client's first id is 2 and a server's is 3. A
    // client stops with the counter at 2^62 - 2, while a server at 2^62 - 3 still passes and gets
    // 2^62 - 1.
    if (nextStreamId_ >= MAX_STREAM_ID - 1) {
        return nullptr;
    }
    nextStreamId_ += 2;
    uint64_t id = nextStreamId_;
    auto stream = StreamImpl::create(io_, logger_, id, shared_from_this());
    streams_[id] = stream;
    stream->setStartSequenceNumber(config_.startSequenceNumber);
    if (config_.disableNonce) {
        stream->disableNonce();
    }
    if (stopped_) {
        stream->abort();
    }
    return std::make_shared<Stream>(stream);
}

std::shared_ptr<StreamImpl> StreamingImpl::createResponderStream(uint64_t streamId)
{
    if (isOwnStreamId(streamId)) {
        return nullptr;
    }
    auto stream = StreamImpl::createResponder(io_, logger_, streamId, shared_from_this());
    // Nothing is entered in the map, so handlePacket finds no stream for this SYN and answers it
    // with a reset.
    if (!stream) {
        return nullptr;
    }
    streams_[streamId] = stream;
    if (config_.disableNonce) {
        stream->disableNonce();
    }
    return stream;
}

void StreamingImpl::handlePacket(std::span<const uint8_t> packet)
{
    if (packet.size() < 4) {
        return;
    }
    std::span<const uint8_t> rest = packet.subspan(1);
    uint64_t streamId = 0;
    uint8_t length = 0;
    if (!Varint::decode(rest, streamId, length)) {
        return;
    }
    rest = rest.subspan(length);
    if (rest.empty()) {
        return;
    }
    uint8_t type = rest[0];
    // The whole byte is compared, so a SYN|ACK (0x90) never creates a stream. A SYN repeated on a
    // known peer id creates nothing either and goes on to the existing stream.
    if (type == FLAGS_SYN) {
        if (findStream(streamId)) {
            if (isOwnStreamId(streamId)) {
                // A SYN never opens a stream in this side's id space.
                return;
            }
        } else if (config_.acceptPeerStreams) {
            createResponderStream(streamId);
        }
    }
    if (auto stream = findStream(streamId)) {
        stream->handlePacket(rest);
        return;
    }
    // A reset is not answered with a reset, or two layers that both lack the stream would answer
    // each other without end.
    if ((type & FLAGS_RST_BIT) == 0) {
        sendRst(streamId);
    }
}

void StreamingImpl::sendRst(uint64_t streamId)
{
    auto datagram = std::make_shared<std::vector<uint8_t>>(streamPacketPrefix(streamId));
    std::size_t prefix = datagram->size();
    datagram->resize(prefix + 5);
    velto_stream_create_rst_packet(datagram->data() + prefix, 5);
    auto connection = connection_.lock();
    if (!connection) {
        return;
    }
    connection->asyncSendStreaming(*datagram, [datagram](const boost::system::error_code&) {});
}

bool StreamingImpl::asyncSendPacket(std::span<const uint8_t> packet, SendHandler handler)
{
    auto connection = connection_.lock();
    if (!connection) {
        return false;
    }
    connection->asyncSendStreaming(packet, std::move(handler));
    return true;
}

void StreamingImpl::addToListenQueue(std::shared_ptr<StreamImpl> stream)
{
    auto handle = std::make_shared<Stream>(std::move(stream));
    // The push handler only keeps the handle alive until the push has run; a
    // refused push releases it, which resets the stream at the peer.
    listenQueue_.push(handle, [handle](const boost::system::error_code&) {});
}

void StreamingImpl::removeStream(const std::shared_ptr<StreamImpl>& stream)
{
    auto it = streams_.find(stream->getStreamId());
    // The pointer is compared as well, so that a stream cannot remove another one registered under
    // the same id.
    if (it != streams_.end() && it->second == stream) {
        streams_.erase(it);
    }
}

std::optional<uint64_t> StreamingImpl::nextResponderNonce()
{
    // Nonces run from 1 to UINT64_MAX; stopping there keeps the counter from wrapping round to
    // values already given out.
    if (responderNonceCounter_ == UINT64_MAX) {
        return std::nullopt;
    }
    return ++responderNonceCounter_;
}

void StreamingImpl::asyncWaitForStream(WaitHandler handler)
{
    listenQueue_.waitForItem(
        [handler = std::move(handler)](const boost::system::error_code& ec, const std::shared_ptr<Stream>& stream) {
            handler(ec, stream);
        });
}

void StreamingImpl::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // The aborts run over a copy, so that a removeStream call during one of them cannot invalidate
    // the iteration, and each stream stays alive until the loop is done.
    std::vector<std::shared_ptr<StreamImpl>> streams;
    streams.reserve(streams_.size());
    for (const auto& entry : streams_) {
        streams.push_back(entry.second);
    }
    for (const auto& stream : streams) {
        stream->abort();
    }
    listenQueue_.stop();
}

Streaming::Streaming(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                     const std::shared_ptr<StreamingConnection>& connection, StreamingConfig config)
    : impl_(std::make_shared<StreamingImpl>(io, std::move(logger), connection, std::move(config)))
{
}

std::shared_ptr<Stream> Streaming::createStream()
{
    return impl_->createStream();
}

void Streaming::handlePacket(std::span<const uint8_t> packet)
{
    impl_->handlePacket(packet);
}

void Streaming::stop()
{
    impl_->stop();
}

void Streaming::asyncWaitForStream(StreamingImpl::WaitHandler handler)
{
    impl_->asyncWaitForStream(std::move(handler));
}

} // namespace velto::streaming
