/*
 * Turns an engine that has to be polled into asynchronous operations. Reads, writes and the close
 * store their handler and try the engine at once; if it cannot finish them, the handler waits
 * until an application event tries again. In the other direction handlePacket feeds the engine and
 * posts a pump, which carries out the engine's actions until none is left and then sets the timer.
 * No lock guards the handlers and flags, so calls must be made on the executor's thread. abort
 * ends everything: it takes out all handlers, and later operations are refused.
 */
#include "stream_impl.hpp"

#include "streaming.hpp"

#include <util/common_error.hpp>
#include <util/io_service.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace velto::streaming {

namespace {

// Packet limit used when the connection is gone and cannot be asked for its own.
constexpr uint16_t FALLBACK_PACKET_SIZE = 1024;
constexpr int MAX_EVENTS_PER_RUN = 64;

boost::system::error_code success()
{
    return make_error_code(CommonError::ok);
}

} // namespace

boost::system::error_code statusToError(velto_stream_status status)
{
    switch (status) {
        case VELTO_STREAM_STATUS_OK: return success();
        case VELTO_STREAM_STATUS_CLOSED: return make_error_code(CommonError::closed);
        case VELTO_STREAM_STATUS_EOF: return make_error_code(CommonError::eof);
        case VELTO_STREAM_STATUS_ABORTED: return make_error_code(CommonError::aborted);
        case VELTO_STREAM_STATUS_INVALID_STATE: return make_error_code(CommonError::invalid_state);
    }
    // Reached only by a value outside the cases above. Without a default label, a compiler can
    // warn when a new status is not handled.
    return make_error_code(CommonError::never_here);
}

std::shared_ptr<StreamImpl> StreamImpl::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                               uint64_t streamId, std::shared_ptr<StreamingImpl> streaming)
{
    auto stream = std::make_shared<StreamImpl>(io, std::move(logger), streamId, std::move(streaming));
    velto_stream_set_initiator(&stream->stream_);
    return stream;
}

std::shared_ptr<StreamImpl> StreamImpl::createResponder(boost::asio::io_context& io,
                                                        std::shared_ptr<log::Logger> logger, uint64_t streamId,
                                                        std::shared_ptr<StreamingImpl> streaming)
{
    // Must come before streaming is moved into the new stream below. Taking the nonce first also
    // means that no stream is built when none is left.
    std::optional<uint64_t> nonce = streaming->nextResponderNonce();
    if (!nonce) {
        return nullptr;
    }
    auto stream = std::make_shared<StreamImpl>(io, std::move(logger), streamId, std::move(streaming));
    uint8_t bytes[VELTO_STREAM_NONCE_SIZE];
    // Lowest byte first: a nonce of 0x0102 becomes 02 01 followed by zeros. The shift is defined
    // only while VELTO_STREAM_NONCE_SIZE is at most 8.
    for (std::size_t i = 0; i < VELTO_STREAM_NONCE_SIZE; i++) {
        bytes[i] = static_cast<uint8_t>(*nonce >> (8 * i));
    }
    velto_stream_set_responder_nonce(&stream->stream_, bytes);
    return stream;
}

// Members are initialized in the order of their declaration, so streaming_ has to stay declared
// before allocator_, which is read from it. The engine must not raise notifyEvent during
// construction: postPump needs shared_from_this, which throws until a shared_ptr owns the object.
StreamImpl::StreamImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, uint64_t streamId,
                       std::shared_ptr<StreamingImpl> streaming)
    : timer_(io),
      executor_(io.get_executor()),
      streamId_(streamId),
      streaming_(std::move(streaming)),
      allocator_(streaming_->getAllocator()),
      logger_(logger),
      tracker_(logger, "velto::streaming::StreamImpl"),
      logAdapter_(logger)
{
    module_.logger = logAdapter_.record();
    module_.alloc_send_segment = &StreamImpl::allocSendSegment;
    module_.free_send_segment = &StreamImpl::freeSendSegment;
    module_.alloc_recv_segment = &StreamImpl::allocRecvSegment;
    module_.free_recv_segment = &StreamImpl::freeRecvSegment;
    module_.notify_event = &StreamImpl::notifyEvent;
    // The engine gets raw pointers to module_ and to this object. They stay valid because the
    // class cannot be copied and the destructor ends the engine record first.
    velto_stream_init(&stream_, &module_, this);
    velto_stream_set_application_event_callback(&stream_, &StreamImpl::applicationEvent, this);
    velto_stream_set_segment_sizes(&stream_, VELTO_STREAM_OFFERED_SEGMENT_SIZE, VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    std::vector<uint8_t> prefix = streamPacketPrefix(streamId_);
    // The engine later builds each packet directly behind these bytes, so prefix and packet leave
    // as one span without another copy.
    std::copy(prefix.begin(), prefix.end(), sendBuffer_.begin());
    prefixSize_ = prefix.size();
}

StreamImpl::~StreamImpl()
{
    // Runs before any member is destroyed, so the allocator is still there for segments that the
    // engine gives back through the callbacks.
    velto_stream_destroy(&stream_);
}

// Engine operations.

velto_stream_send_segment* StreamImpl::allocSendSegment(size_t size, void* userData)
{
    return static_cast<StreamImpl*>(userData)->allocator_->allocSendSegment(size);
}

void StreamImpl::freeSendSegment(velto_stream_send_segment* segment, void* userData)
{
    static_cast<StreamImpl*>(userData)->allocator_->freeSendSegment(segment);
}

velto_stream_recv_segment* StreamImpl::allocRecvSegment(size_t size, void* userData)
{
    return static_cast<StreamImpl*>(userData)->allocator_->allocRecvSegment(size);
}

void StreamImpl::freeRecvSegment(velto_stream_recv_segment* segment, void* userData)
{
    static_cast<StreamImpl*>(userData)->allocator_->freeRecvSegment(segment);
}

void StreamImpl::notifyEvent(velto_stream_module_event, void* userData)
{
    // The kind of event does not matter, since a pump asks the engine for whatever is due. Posting
    // it also avoids stepping the engine from inside its own callback.
    static_cast<StreamImpl*>(userData)->postPump();
}

void StreamImpl::applicationEvent(velto_stream_application_event_type event, void* userData)
{
    // Called from inside the engine's step: the operations it completes run
    // on a later turn of the executor, each after the call that started it.
    auto self = static_cast<StreamImpl*>(userData)->shared_from_this();
    boost::asio::post(self->executor_, [self, event]() { self->handleApplicationEvent(event); });
}

// Completion delivery.

boost::system::error_code StreamImpl::openRefusal() const
{
    // Checked first, so an aborted stream reports that rather than a busy slot. started_ is never
    // reset, which makes accept and open a single attempt between them: a second one gets
    // invalid_state even after the first has failed.
    if (aborted_) {
        return make_error_code(CommonError::aborted);
    }
    if (openHandler_ || openCompletionPending_) {
        return make_error_code(CommonError::operation_in_progress);
    }
    if (started_) {
        return make_error_code(CommonError::invalid_state);
    }
    return {};
}

boost::system::error_code StreamImpl::readRefusal() const
{
    if (aborted_) {
        return make_error_code(CommonError::aborted);
    }
    // Both kinds of read share one slot. The pending flag keeps it taken between the moment a read
    // is finished and the moment its handler runs, when the handler member is already empty.
    if (readAllHandler_ || readSomeHandler_ || readCompletionPending_) {
        return make_error_code(CommonError::operation_in_progress);
    }
    return {};
}

boost::system::error_code StreamImpl::writeRefusal() const
{
    if (aborted_) {
        return make_error_code(CommonError::aborted);
    }
    // A close asked for during a write is refused, not queued, so the caller has to wait for the
    // write's handler first.
    if (writeHandler_ || closeHandler_ || writeCompletionPending_ || closeCompletionPending_) {
        return make_error_code(CommonError::operation_in_progress);
    }
    return {};
}

// Returns a reference so that postOperation can set a flag now and clear the same one later.
bool& StreamImpl::pendingFlag(Kind kind)
{
    switch (kind) {
        case Kind::write: return writeCompletionPending_;
        case Kind::read: return readCompletionPending_;
        case Kind::close: return closeCompletionPending_;
        case Kind::open: return openCompletionPending_;
    }
    return openCompletionPending_;
}

void StreamImpl::postPump()
{
    // One pending run serves every change made before it runs.
    if (pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    boost::asio::post(executor_, [self = shared_from_this()]() {
        // Cleared before the pump runs, so that a change made during the run can post another one.
        self->pumpPosted_ = false;
        self->pumpEvents();
    });
}

// Completions follow the call that reached them at once (a refusal, a read
// of bytes already there), so that the next call finds them done.
void StreamImpl::postPlain(Handler handler, const boost::system::error_code& ec)
{
    // Touches no pending flag: a refused call does not own the slot, and clearing the flag would
    // free it while another operation still holds it. The stream itself is not kept alive either.
    IoService::postFollowUp(executor_, [handler = std::move(handler), ec]() { handler(ec); });
}

void StreamImpl::postPlain(ReadHandler handler, const boost::system::error_code& ec)
{
    IoService::postFollowUp(executor_, [handler = std::move(handler), ec]() { handler(ec, 0); });
}

void StreamImpl::postOperation(Kind kind, Handler handler, const boost::system::error_code& ec)
{
    pendingFlag(kind) = true;
    IoService::postFollowUp(executor_, [self = shared_from_this(), kind, handler = std::move(handler), ec]() {
        // Cleared just before the handler is called, so that a handler can start the next
        // operation of its kind without being refused.
        self->pendingFlag(kind) = false;
        handler(ec);
    });
}

void StreamImpl::postOperation(ReadHandler handler, const boost::system::error_code& ec, std::size_t bytes)
{
    readCompletionPending_ = true;
    IoService::postFollowUp(executor_, [self = shared_from_this(), handler = std::move(handler), ec, bytes]() {
        self->readCompletionPending_ = false;
        handler(ec, bytes);
    });
}

// Operations.

void StreamImpl::asyncAccept(Handler handler)
{
    if (auto ec = openRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    started_ = true;
    openHandler_ = std::move(handler);
    // setStartSequenceNumber only stores the number. It reaches the engine here or in asyncOpen,
    // so setting it later has no effect.
    velto_stream_set_start_sequence_number(&stream_, startSequenceNumber_);
    velto_stream_accept(&stream_, streaming_->now());
}

void StreamImpl::asyncOpen(uint32_t port, Handler handler)
{
    if (auto ec = openRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    // Checked before started_ is set, so an open that fails for want of a connection can be tried
    // again on the same stream.
    auto connection = streaming_->getConnection().lock();
    if (!connection || !connection->isConnected()) {
        return postPlain(std::move(handler), make_error_code(CommonError::not_connected));
    }
    started_ = true;
    openHandler_ = std::move(handler);
    velto_stream_set_start_sequence_number(&stream_, startSequenceNumber_);
    velto_stream_open(&stream_, port);
}

void StreamImpl::asyncReadAll(std::span<uint8_t> buffer, ReadHandler handler)
{
    if (auto ec = readRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    // Answered without the engine, so an empty read reports success even at the end of the stream.
    // In doReadAll zero bytes mean "wait", and such a read would not complete.
    if (buffer.empty()) {
        return postOperation(std::move(handler), success(), 0);
    }
    // Only the address and size are kept: the caller's buffer must stay valid until the handler
    // runs.
    readAllBuffer_ = buffer.data();
    readAllWanted_ = buffer.size();
    readAllDone_ = 0;
    readAllHandler_ = std::move(handler);
    doReadAll();
}

void StreamImpl::asyncReadSome(std::span<uint8_t> buffer, ReadHandler handler)
{
    if (auto ec = readRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    if (buffer.empty()) {
        return postOperation(std::move(handler), success(), 0);
    }
    readSomeBuffer_ = buffer.data();
    readSomeSize_ = buffer.size();
    readSomeHandler_ = std::move(handler);
    doReadSome();
}

void StreamImpl::asyncWrite(std::span<const uint8_t> data, Handler handler)
{
    if (auto ec = writeRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    if (data.empty()) {
        return postOperation(Kind::write, std::move(handler), success());
    }
    // The bytes are not copied here, so the caller must leave them in place and unchanged until
    // the handler runs.
    writeData_ = data.data();
    writeRemaining_ = data.size();
    writeHandler_ = std::move(handler);
    doWrite();
}

void StreamImpl::asyncClose(Handler handler)
{
    if (auto ec = writeRefusal()) {
        return postPlain(std::move(handler), ec);
    }
    // Stored before the attempt, because doClose does nothing without a handler.
    closeHandler_ = std::move(handler);
    doClose();
}

uint32_t StreamImpl::getPort()
{
    return velto_stream_get_content_type(&stream_);
}

bool StreamImpl::usesNonce()
{
    return stream_.noNonce == 0;
}

void StreamImpl::doRead()
{
    // The event does not say which read is waiting. readRefusal allows one at a time, and with
    // none waiting doReadSome returns at once.
    if (readAllHandler_) {
        doReadAll();
    } else {
        doReadSome();
    }
}

void StreamImpl::doReadAll()
{
    // The engine may hand over less than asked. For a buffer of 1000 that gets 600, 400 stay
    // wanted; if the next call gives 0, the read waits for the next event and continues at offset
    // 600.
    while (readAllHandler_) {
        std::size_t n = 0;
        velto_stream_status status = velto_stream_read_buffer(&stream_, readAllBuffer_, readAllWanted_, &n);
        if (status != VELTO_STREAM_STATUS_OK) {
            // Bytes already read win over the error: after 600 of 1000 the read succeeds with 600,
            // after none it gets the engine's status. std::exchange empties the slot, so no later
            // event or abort can complete the same read twice.
            postOperation(std::exchange(readAllHandler_, nullptr), readAllDone_ > 0 ? success() : statusToError(status),
                          readAllDone_);
            return;
        }
        if (n == 0) {
            return;
        }
        readAllBuffer_ += n;
        readAllWanted_ -= n;
        readAllDone_ += n;
        if (readAllWanted_ == 0) {
            postOperation(std::exchange(readAllHandler_, nullptr), success(), readAllDone_);
            return;
        }
    }
}

void StreamImpl::doReadSome()
{
    if (!readSomeHandler_) {
        return;
    }
    std::size_t n = 0;
    velto_stream_status status = velto_stream_read_buffer(&stream_, readSomeBuffer_, readSomeSize_, &n);
    if (status != VELTO_STREAM_STATUS_OK) {
        postOperation(std::exchange(readSomeHandler_, nullptr), statusToError(status), 0);
        return;
    }
    // Nothing there yet: the handler stays in place, and the next read event comes back here.
    if (n == 0) {
        return;
    }
    postOperation(std::exchange(readSomeHandler_, nullptr), success(), n);
}

void StreamImpl::doWrite()
{
    // Repeats until the engine takes no more. Of 5000 bytes it may take 3000 and then 0; the
    // remaining 2000 wait for APPLICATION_EVENT_TYPE_DATA_WRITE, which resumes from the advanced
    // pointer.
    while (writeHandler_) {
        std::size_t n = 0;
        velto_stream_status status = velto_stream_write_buffer(&stream_, streaming_->now(), writeData_, writeRemaining_, &n);
        if (status != VELTO_STREAM_STATUS_OK) {
            postOperation(Kind::write, std::exchange(writeHandler_, nullptr), statusToError(status));
            return;
        }
        if (n == 0) {
            return;
        }
        if (n == writeRemaining_) {
            // Once the write completes the caller may free its data, so no pointer to it is kept.
            writeData_ = nullptr;
            writeRemaining_ = 0;
            postOperation(Kind::write, std::exchange(writeHandler_, nullptr), success());
            return;
        }
        writeData_ += n;
        writeRemaining_ -= n;
    }
}

void StreamImpl::doClose()
{
    if (!closeHandler_) {
        return;
    }
    // Called again for each closing event while the handler waits, so the engine is asked to close
    // more than once. The answer CLOSED then means that the goal is reached and counts as success.
    velto_stream_status status = velto_stream_close(&stream_, streaming_->now());
    if (status == VELTO_STREAM_STATUS_OK) {
        return; // completes on WRITE_CLOSED or CLOSED
    }
    postOperation(Kind::close, std::exchange(closeHandler_, nullptr),
                  status == VELTO_STREAM_STATUS_CLOSED ? success() : statusToError(status));
}

void StreamImpl::completeOpen(const boost::system::error_code& ec)
{
    // Both the opened and the closed event lead here. The first one takes the handler, so an open
    // that succeeded is not reported as aborted when the stream closes later.
    if (!openHandler_) {
        return;
    }
    postOperation(Kind::open, std::exchange(openHandler_, nullptr), ec);
}

void StreamImpl::handleApplicationEvent(velto_stream_application_event_type event)
{
    switch (event) {
        case APPLICATION_EVENT_TYPE_OPENED: completeOpen(success()); break;
        case APPLICATION_EVENT_TYPE_DATA_READY:
        case APPLICATION_EVENT_TYPE_READ_CLOSED: doRead(); break;
        case APPLICATION_EVENT_TYPE_DATA_WRITE: doWrite(); break;
        case APPLICATION_EVENT_TYPE_WRITE_CLOSED: doClose(); break;
        case APPLICATION_EVENT_TYPE_CLOSED:
            // Each waiting read, write or close is tried once more and takes its result from the
            // engine's status. An open has no such call to repeat, so it is failed directly.
            doWrite();
            completeOpen(make_error_code(CommonError::aborted));
            doRead();
            doClose();
            break;
        default: break;
    }
}

void StreamImpl::abort()
{
    if (aborted_) {
        return;
    }
    // Set before anything else, so that a nested abort returns at once and a pump or timer already
    // on its way does nothing.
    aborted_ = true;
    if (velto_stream_needs_rst(&stream_)) {
        VELTO_LOG_TRACE(logger_, "streaming", "Sending RST");
        streaming_->sendRst(streamId_);
    }
    timer_.cancel();
    auto aborted = make_error_code(CommonError::aborted);
    // With the handlers taken out, application events still queued find nothing to complete.
    // Completions posted earlier are not recalled: a write that had finished still reports
    // success.
    Handler open = std::exchange(openHandler_, nullptr);
    Handler write = std::exchange(writeHandler_, nullptr);
    ReadHandler readAll = std::exchange(readAllHandler_, nullptr);
    ReadHandler readSome = std::exchange(readSomeHandler_, nullptr);
    Handler close = std::exchange(closeHandler_, nullptr);
    if (open) {
        postPlain(std::move(open), aborted);
    }
    if (write) {
        postPlain(std::move(write), aborted);
    }
    if (readAll) {
        postPlain(std::move(readAll), aborted);
    }
    if (readSome) {
        postPlain(std::move(readSome), aborted);
    }
    if (close) {
        postPlain(std::move(close), aborted);
    }
    // The reference passed here ends with this statement, and the next one still writes a member,
    // so the caller of abort must hold the stream itself.
    streaming_->removeStream(shared_from_this());
    module_.logger = nullptr;
}

// The engine's event pump.

void StreamImpl::handlePacket(std::span<const uint8_t> packet)
{
    if (aborted_) {
        return;
    }
    velto_stream_handle_packet(&stream_, streaming_->now(), packet.data(), packet.size());
    // The pump runs once the datagrams received together have all been
    // handled, so that one ACK answers them all.
    postPump();
}

void StreamImpl::pumpEvents()
{
    // An abort can come between the posting of a run and its start.
    if (aborted_) {
        return;
    }
    // Keeps the stream alive through the whole run, even if an action drops the other references.
    auto self = shared_from_this();
    const std::size_t room = packetRoom();
    // Everything the engine has to do now is done in this run, packets
    // included: they go out together at the end of the core thread's turn.
    // The bound lets other streams and connections have their turn.
    for (int handled = 0; handled < MAX_EVENTS_PER_RUN; handled++) {
        // Checked in every round: if an action has led to an abort, the engine must not be stepped
        // again.
        if (aborted_) {
            return;
        }
        const uint32_t now = streaming_->now();
        velto_stream_action action = velto_stream_next_action(&stream_, now, sendBuffer_.data() + prefixSize_, room);
        switch (action.type) {
            case VELTO_STREAM_ACTION_ACCEPT: streaming_->addToListenQueue(self); continue;
            case VELTO_STREAM_ACTION_SEND:
                // Leaves without setting the timer or posting another run.
                if (!sendPacket(action.packetLength)) {
                    return;
                }
                continue;
            case VELTO_STREAM_ACTION_NONE: startTimer(now); return;
        }
    }
    // Reached only when the bound is used up. With 100 packets due, 64 leave in this run and 36 in
    // the next, whose 37th action is NONE and sets the timer.
    postPump();
}

void StreamImpl::startTimer(uint32_t now)
{
    velto_stream_wake wake = velto_stream_next_wake(&stream_, now);
    if (wake.kind == VELTO_STREAM_WAKE_CANCEL) {
        timer_.cancel();
        return;
    }
    // Neither cancel nor arm: a wait that is already running stays as it is.
    if (wake.kind != VELTO_STREAM_WAKE_ARM) {
        return;
    }
    // Only reported; the timer is still set below.
    if (wake.pastCount > VELTO_STREAM_WAKE_PAST_LIMIT) {
        VELTO_LOG_ERROR(logger_, "streaming", "next timeout has been negative {} times, this should not happen.",
                        wake.pastCount);
    }
    timer_.cancel();
    timer_.expires_after(std::chrono::milliseconds(wake.delayMs));
    // The timer does not keep the stream alive: a stream dropped meanwhile is left alone.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        // A cancelled wait arrives here with an error, so replacing the timer does not count as a
        // timeout.
        if (ec || !self || self->aborted_) {
            return;
        }
        // The engine has to learn of the timeout before the pump asks it for the next action.
        velto_stream_timer_fired(&self->stream_);
        self->pumpEvents();
    });
}

std::size_t StreamImpl::packetRoom() const
{
    std::size_t limit = FALLBACK_PACKET_SIZE;
    if (auto connection = streaming_->getConnection().lock()) {
        limit = connection->maxPacketSize();
    }
    // Prefix and packet share sendBuffer_, which holds MAX_PACKET_SIZE bytes, so a connection that
    // allows 9000 is cut to 1500.
    limit = std::min(limit, MAX_PACKET_SIZE);
    // With a limit of 1400 and a prefix of 10 bytes the room would be 1390. A limit no larger than
    // the prefix gives 0, where the unsigned subtraction could wrap to a huge size.
    return limit > prefixSize_ ? limit - prefixSize_ : 0;
}

bool StreamImpl::sendPacket(std::size_t length)
{
    // The connection takes the bytes over before it returns, so the buffer is
    // free for the next packet at once and the packet counts as sent now; a
    // failed send is a lost datagram, which the engine's timers repair.
    if (!streaming_->asyncSendPacket(std::span<const uint8_t>(sendBuffer_.data(), prefixSize_ + length),
                                     [](const boost::system::error_code&) {})) {
        // No connection any more: the engine keeps the packet as the one in
        // flight, so nothing more leaves until the stream is aborted.
        return false;
    }
    // Told only after the connection has accepted the packet; the failure path above relies on
    // this call being skipped.
    velto_stream_packet_sent(&stream_);
    return true;
}

} // namespace velto::streaming
