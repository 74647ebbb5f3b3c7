#include "udp_send_queue.hpp"

#include "io_service.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace velto::util {

namespace {

// The Togethers alive on this thread, and the queues that hold a datagram
// for the end of the outermost. A queue in the list is alive until then: it
// arranged its flush, which holds its owner, in the send that put it there.
thread_local int togetherDepth = 0;
thread_local std::vector<UdpSendQueue*> heldForTogether;

} // namespace

UdpSendQueue::Together::Together()
{
    togetherDepth++;
}

UdpSendQueue::Together::~Together()
{
    if (--togetherDepth == 0) {
        releaseTogether();
    }
}

UdpSendQueue::~UdpSendQueue()
{
    if (heldTogether_) {
        heldForTogether.erase(std::find(heldForTogether.begin(), heldForTogether.end(), this));
    }
}

void UdpSendQueue::releaseTogether()
{
    std::vector<UdpSendQueue*> held;
    held.swap(heldForTogether);
    for (UdpSendQueue* queue : held) {
        queue->heldTogether_ = false;
        std::shared_ptr<void> owner = std::move(queue->heldOwner_);
        if (!queue->waitingWritable_ && !queue->sender_.empty()) {
            queue->sendNow(owner);
        }
    }
}

int UdpSendQueue::fd() const
{
    // A closed socket fails what is queued with the bad-descriptor error.
    return socket_.is_open() ? socket_.native_handle() : -1;
}

void UdpSendQueue::send(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
                        UdpBatchSender::Handler handler, std::shared_ptr<void> owner)
{
    const bool first = sender_.empty();
    sender_.queue(bytes, to, std::move(handler));
    if (!waitingWritable_) {
        const Clock::time_point now = now_();
        if (first ? now - lastSent_ >= kHoldAtMost : now - firstQueued_ >= kHoldAtMost) {
            // The reader is likely asleep, or the batch has waited long enough.
            if (togetherDepth == 0) {
                sendNow(owner);
            } else if (!heldTogether_) {
                heldTogether_ = true;
                heldOwner_ = owner;
                heldForTogether.push_back(this);
            }
        } else if (first) {
            firstQueued_ = now;
        }
    }
    arrangeFlush(owner);
}

bool UdpSendQueue::sendCopy(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
                            UdpBatchSender::Handler handler, std::shared_ptr<void> owner)
{
    if (sender_.empty()) {
        // Nothing points into the room any more.
        copies_.clear();
    }
    if (copies_.capacity() < kCopyRoom) {
        copies_.reserve(kCopyRoom);
    }
    if (copies_.size() + bytes.size() > copies_.capacity()) {
        if (waitingWritable_) {
            return false;
        }
        // The room is full of what waits: that goes now, and frees the room.
        sendNow(owner);
        if (!sender_.empty() || bytes.size() > copies_.capacity()) {
            arrangeFlush(owner);
            return false;
        }
        copies_.clear();
    }
    // Copied even when it may go at once, as the socket may not take it. The
    // room never grows, so what waits in it stays where it is.
    const std::size_t offset = copies_.size();
    copies_.insert(copies_.end(), bytes.begin(), bytes.end());
    send(std::span<const uint8_t>(copies_.data() + offset, bytes.size()), to, std::move(handler), std::move(owner));
    return true;
}

void UdpSendQueue::sendNow(const std::shared_ptr<void>& owner)
{
    const UdpBatchSender::Flush result = sender_.flush(fd(), done_);
    // When the system call returned: the reader has been woken by then.
    lastSent_ = now_();
    if (result == UdpBatchSender::Flush::DONE) {
        return;
    }
    // The socket's buffer is full: the rest goes once it is writable.
    waitingWritable_ = true;
    socket_.async_wait(boost::asio::ip::udp::socket::wait_write, [this, owner](const boost::system::error_code& ec) {
        waitingWritable_ = false;
        if (ec) {
            sender_.fail(boost::asio::error::bad_descriptor);
            return;
        }
        flush(owner);
    });
}

void UdpSendQueue::arrangeFlush(std::shared_ptr<void>& owner)
{
    if (flushPosted_ || (sender_.empty() && done_.empty())) {
        return;
    }
    if (waitingWritable_ && done_.empty()) {
        // The writable wait sends the rest.
        return;
    }
    flushPosted_ = true;
    // Once the handler that sent has returned; what it sends meanwhile goes
    // in the same batch.
    if (IoService::runAfterHandler(&UdpSendQueue::flushAfterHandler, this)) {
        flushOwner_ = std::move(owner);
        return;
    }
    boost::asio::post(socket_.get_executor(), [this, owner = std::move(owner)]() {
        flushPosted_ = false;
        flush(owner);
    });
}

void UdpSendQueue::flushAfterHandler(void* queue)
{
    auto* self = static_cast<UdpSendQueue*>(queue);
    // Holds the owner, and so the queue, until the flush has run.
    std::shared_ptr<void> owner = std::move(self->flushOwner_);
    self->flushPosted_ = false;
    self->flush(owner);
}

void UdpSendQueue::flush(const std::shared_ptr<void>& owner)
{
    if (!waitingWritable_ && !sender_.empty()) {
        sendNow(owner);
    }
    runDone();
}

void UdpSendQueue::runDone()
{
    // Handlers may send again, or close: what they send joins a list of its
    // own, and a run inside this one runs only that.
    std::vector<UdpBatchSender::Done> running;
    running.swap(done_);
    for (UdpBatchSender::Done& d : running) {
        d.handler(d.result);
    }
    running.clear();
    if (done_.empty()) {
        done_.swap(running);
    }
}

void UdpSendQueue::flushBeforeClose()
{
    if (socket_.is_open() && !waitingWritable_) {
        sender_.flush(socket_.native_handle(), done_);
    }
    runDone();
    sender_.fail(boost::asio::error::bad_descriptor);
}

} // namespace velto::util
