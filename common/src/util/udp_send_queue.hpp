#pragma once
// The datagrams a socket's owner sends during one handler of its thread,
// sent together once that handler has returned (UdpBatchSender; on a thread
// that no IoService drives, once the handlers queued meanwhile have run),
// and, when the socket's buffer is full, once the socket is writable again.

#include "udp_batch_sender.hpp"

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <span>

namespace velto::util {

class UdpSendQueue {
public:
    // The socket belongs to the owner and outlives every flush the owner's
    // keep-alive (see send) holds.
    explicit UdpSendQueue(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
    UdpSendQueue(const UdpSendQueue&) = delete;
    UdpSendQueue& operator=(const UdpSendQueue&) = delete;

    // Queues one datagram; the bytes stay valid until the handler runs,
    // which is never inside this call. The first datagram of a handler
    // arranges the flush, which holds `owner` until it has run.
    void send(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
              UdpBatchSender::Handler handler, std::shared_ptr<void> owner);
    // Sends what is queued at once, for an owner about to close the socket;
    // what cannot go fails with the bad-descriptor error.
    void flushBeforeClose();

    UdpBatchSender& sender() { return sender_; }

private:
    void flush(const std::shared_ptr<void>& owner);
    static void flushAfterHandler(void* queue);

    boost::asio::ip::udp::socket& socket_;
    UdpBatchSender sender_;
    bool flushPosted_ = false;
    std::shared_ptr<void> flushOwner_;  // while a flush waits for its handler's return
    bool waitingWritable_ = false;
};

} // namespace velto::util
