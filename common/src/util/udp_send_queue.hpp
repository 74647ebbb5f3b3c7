#pragma once
// The datagrams a socket's owner sends, paced so that the next hop starts
// on the first while this side still makes the rest. The first datagram of
// a burst, one that finds the socket idle for longer than kHoldAtMost, goes
// out at once and wakes the reader on the other side; what follows it while
// that reader wakes is batched (UdpBatchSender) and sent once the handler
// that queued it returns (on a thread that no IoService drives, once the
// handlers queued meanwhile have run), or as soon as its oldest datagram
// has waited kHoldAtMost, whichever comes first. When the socket's buffer is
// full, what is queued goes once the socket is writable again.
//
// Handlers never run inside send: those of the datagrams sent at once or
// early run with the rest, after the handler, in the order of the sends.

#include "udp_batch_sender.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

namespace velto::util {

class UdpSendQueue {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a datagram waits for the datagrams behind it: less than a
    // wake-up of the reader it goes to takes on slow machines (about 45 us),
    // so that what is batched reaches that reader by the time it runs. A
    // socket that sent less than this long ago has a reader that is still
    // waking up or busy with what it got, and the next datagram joins the
    // batch instead of paying a system call of its own.
    static constexpr std::chrono::microseconds kHoldAtMost{40};
    // The room in which sendCopy keeps copies that wait.
    static constexpr std::size_t kCopyRoom = 262144;

    // The socket belongs to the owner and outlives every flush the owner's
    // keep-alive (see send) holds.
    explicit UdpSendQueue(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
    ~UdpSendQueue();
    UdpSendQueue(const UdpSendQueue&) = delete;
    UdpSendQueue& operator=(const UdpSendQueue&) = delete;

    // Sends one datagram, at once or with its batch; the bytes stay valid
    // until the handler runs, which is never inside this call. The first
    // send of a handler arranges the flush, which holds `owner` until it has
    // run.
    void send(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
              UdpBatchSender::Handler handler, std::shared_ptr<void> owner);
    // The same for bytes that are only valid during the call: a datagram that
    // waits waits as a copy. False, and nothing is sent nor the handler run,
    // when the socket takes nothing now and the room for copies is used up.
    bool sendCopy(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to,
                  UdpBatchSender::Handler handler, std::shared_ptr<void> owner);
    // Sends what is queued at once, for an owner about to close the socket;
    // what cannot go fails with the bad-descriptor error.
    void flushBeforeClose();

    // While one lives on a thread, the datagrams that thread sends join
    // their batch rather than go at once; when the last ends, what would
    // have gone at once goes then. The pieces of one message (the fragments
    // of a datagram) so leave together: the reader can do nothing with the
    // first alone.
    class Together {
    public:
        Together();
        ~Together();
        Together(const Together&) = delete;
        Together& operator=(const Together&) = delete;
    };

    UdpBatchSender& sender() { return sender_; }
    // The clock the pacing reads, replaceable so that a test can set the time.
    using Now = Clock::time_point (*)();
    void setClock(Now now) { now_ = now; }

private:
    // Sends what is queued now, and waits for the socket to be writable when
    // it takes not all; the handlers wait in done_.
    void sendNow(const std::shared_ptr<void>& owner);
    void arrangeFlush(std::shared_ptr<void>& owner);
    void flush(const std::shared_ptr<void>& owner);
    // Runs the handlers of what went, in the order of the sends.
    void runDone();
    // At the end of the outermost Together: what was held for it goes.
    static void releaseTogether();
    static void flushAfterHandler(void* queue);
    int fd() const;

    boost::asio::ip::udp::socket& socket_;
    UdpBatchSender sender_;
    std::vector<UdpBatchSender::Done> done_;
    std::vector<uint8_t> copies_;
    Now now_ = &Clock::now;
    Clock::time_point lastSent_{};
    Clock::time_point firstQueued_{};
    bool flushPosted_ = false;
    std::shared_ptr<void> flushOwner_;  // while a flush waits for its handler's return
    bool waitingWritable_ = false;
    // A datagram that would have gone at once waits for the end of a Together.
    bool heldTogether_ = false;
    std::shared_ptr<void> heldOwner_;
};

} // namespace velto::util
