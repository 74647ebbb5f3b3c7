#include "udp_send_queue.hpp"

#include "io_service.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace velto::util {

void UdpSendQueue::send(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
                        UdpBatchSender::Handler handler, std::shared_ptr<void> owner)
{
    sender_.queue(bytes, to, std::move(handler));
    if (flushPosted_ || waitingWritable_) {
        return;
    }
    flushPosted_ = true;
    // Sent once the handler that queued it has returned; the datagrams it
    // queued meanwhile go in the same batch.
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
    // A closed socket fails what is queued with the bad-descriptor error.
    int fd = socket_.is_open() ? socket_.native_handle() : -1;
    if (sender_.flush(fd) == UdpBatchSender::Flush::DONE) {
        return;
    }
    waitingWritable_ = true;
    socket_.async_wait(boost::asio::ip::udp::socket::wait_write,
                       [this, owner](const boost::system::error_code& ec) {
                           waitingWritable_ = false;
                           if (ec) {
                               sender_.fail(boost::asio::error::bad_descriptor);
                               return;
                           }
                           flush(owner);
                       });
}

void UdpSendQueue::flushBeforeClose()
{
    if (socket_.is_open() && sender_.flush(socket_.native_handle()) == UdpBatchSender::Flush::DONE) {
        return;
    }
    sender_.fail(boost::asio::error::bad_descriptor);
}

} // namespace velto::util
