#pragma once
// One reliable stream: owns one engine record, drives it on the connection's
// core thread and turns its state changes into asynchronous operations.

#include "streaming_allocator.hpp"

#include <streaming/velto_stream.h>
#include <util/common_log_adapter.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velto::streaming {

class StreamingImpl;

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    // The largest datagram a stream sends, prefix included.
    static constexpr std::size_t MAX_PACKET_SIZE = 1500;

    // A stream that this side opens.
    static std::shared_ptr<StreamImpl> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                              uint64_t streamId, std::shared_ptr<StreamingImpl> streaming);
    // A stream that the peer opens; empty when no responder nonce is left.
    static std::shared_ptr<StreamImpl> createResponder(boost::asio::io_context& io,
                                                       std::shared_ptr<log::Logger> logger, uint64_t streamId,
                                                       std::shared_ptr<StreamingImpl> streaming);

    StreamImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, uint64_t streamId,
               std::shared_ptr<StreamingImpl> streaming);
    ~StreamImpl();
    StreamImpl(const StreamImpl&) = delete;
    StreamImpl& operator=(const StreamImpl&) = delete;

    // Every completion runs later on the executor, never inside the call.
    void asyncAccept(Handler handler);
    void asyncOpen(uint32_t port, Handler handler);
    void asyncReadAll(std::span<uint8_t> buffer, ReadHandler handler);
    void asyncReadSome(std::span<uint8_t> buffer, ReadHandler handler);
    // Completes once the engine has queued every byte.
    void asyncWrite(std::span<const uint8_t> data, Handler handler);
    void asyncClose(Handler handler);
    // Resets the peer when needed and fails everything pending with "Aborted".
    void abort();

    uint32_t getPort();
    bool usesNonce();
    uint64_t getStreamId() const { return streamId_; }
    void setStartSequenceNumber(uint32_t seq) { startSequenceNumber_ = seq; }
    void disableNonce() { stream_.noNonce = 1; }

    // A received packet, its 0x05 prefix and stream id removed. The engine
    // answers on the next turn of the executor, once for all packets handled
    // before it.
    void handlePacket(std::span<const uint8_t> packet);
    void pumpEvents();
    // Sets the timer as the engine asks once it has nothing more to do now.
    void startTimer(uint32_t now);
    // Hands the packet that the engine built behind the prefix over to the
    // connection; false when nothing was sent and the pump has to stop.
    bool sendPacket(std::size_t length);
    void handleApplicationEvent(velto_stream_application_event_type event);

private:
    enum class Kind { write, read, close, open };

    static velto_stream_send_segment* allocSendSegment(size_t size, void* userData);
    static void freeSendSegment(velto_stream_send_segment* segment, void* userData);
    static velto_stream_recv_segment* allocRecvSegment(size_t size, void* userData);
    static void freeRecvSegment(velto_stream_recv_segment* segment, void* userData);
    static void notifyEvent(velto_stream_module_event event, void* userData);
    static void applicationEvent(velto_stream_application_event_type event, void* userData);

    // Why a new operation of the kind cannot start now; no error when it can.
    // Writes and the close share one slot.
    boost::system::error_code openRefusal() const;
    boost::system::error_code readRefusal() const;
    boost::system::error_code writeRefusal() const;

    bool& pendingFlag(Kind kind);
    // The room for an engine packet behind the prefix.
    std::size_t packetRoom() const;
    void postPump();
    void postPlain(Handler handler, const boost::system::error_code& ec);
    void postPlain(ReadHandler handler, const boost::system::error_code& ec);
    void postOperation(Kind kind, Handler handler, const boost::system::error_code& ec);
    void postOperation(ReadHandler handler, const boost::system::error_code& ec, std::size_t bytes);

    void doRead();
    void doReadAll();
    void doReadSome();
    void doWrite();
    void doClose();
    void completeOpen(const boost::system::error_code& ec);

    bool aborted_ = false;
    bool writeCompletionPending_ = false;
    bool readCompletionPending_ = false;
    bool closeCompletionPending_ = false;
    bool openCompletionPending_ = false;
    bool started_ = false;
    bool pumpPosted_ = false;
    boost::asio::steady_timer timer_;
    boost::asio::any_io_executor executor_;
    uint64_t streamId_;
    velto_stream stream_{};
    std::shared_ptr<StreamingImpl> streaming_;
    Handler openHandler_;
    const uint8_t* writeData_ = nullptr;
    std::size_t writeRemaining_ = 0;
    Handler writeHandler_;
    uint8_t* readAllBuffer_ = nullptr;
    std::size_t readAllWanted_ = 0;
    ReadHandler readAllHandler_;
    std::size_t readAllDone_ = 0;
    uint8_t* readSomeBuffer_ = nullptr;
    std::size_t readSomeSize_ = 0;
    ReadHandler readSomeHandler_;
    Handler closeHandler_;
    uint32_t startSequenceNumber_ = 0;
    std::shared_ptr<StreamingAllocator> allocator_;
    // Starts with the stream's datagram prefix, written once.
    std::array<uint8_t, MAX_PACKET_SIZE> sendBuffer_{};
    std::size_t prefixSize_ = 0;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    log::CommonLogAdapter logAdapter_;
    velto_stream_module module_{};
};

// Engine status as a common error: ok, closed, eof, aborted, invalid state,
// anything else never_here.
boost::system::error_code statusToError(velto_stream_status status);

} // namespace velto::streaming
