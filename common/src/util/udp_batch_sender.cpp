/*
 * Queues datagrams for a UDP socket and hands them to the kernel in as few system calls as the
 * current mode allows. A flush moves the queue aside, has the datagrams laid out as messages,
 * builds the headers for them and sends, noting an outcome per datagram. Those outcomes are paired
 * with the handlers, and what the socket would not take goes back to the front of the queue. The
 * working vectors are members so that their storage is reused from one flush to the next, and a
 * mode lowered after a refusal stays lowered for later flushes.
 */
#include "udp_batch_sender.hpp"

#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace velto::util {

namespace {

boost::system::error_code systemError(int error)
{
    return {error, boost::system::system_category()};
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

UdpBatchSender::SystemCalls UdpBatchSender::systemCalls()
{
    return SystemCalls{&::sendmmsg, &::sendmsg};
}

// Segmentation is the starting mode wherever the system headers define it. Whether the running
// kernel accepts it shows at the first segmented send, and sendPlanned lowers the mode then.
UdpBatchSender::UdpBatchSender()
#ifdef UDP_SEGMENT
    : mode_(Mode::SEGMENTS),
#else
    : mode_(Mode::MESSAGES),
#endif
      calls_(systemCalls())
{
}

void UdpBatchSender::queue(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to, Handler handler)
{
    Entry entry{bytes.data(), bytes.size(), {}, 0, std::move(handler)};
    // The address is copied, so the endpoint may go away after this call; the datagram's bytes are
    // only pointed to. The length is capped at the room in the entry so that the copy cannot
    // overrun it.
    entry.toLength = static_cast<socklen_t>(std::min<std::size_t>(to.size(), sizeof(entry.to)));
    std::memcpy(&entry.to, to.data(), entry.toLength);
    queued_.push_back(std::move(entry));
}

UdpBatchSender::Flush UdpBatchSender::flush(int fd)
{
    std::vector<Done> done;
    Flush result = flush(fd, done);
    // Handlers last: one that queues more finds the queue free for it.
    for (Done& d : done) {
        if (d.handler) {
            d.handler(d.result);
        }
    }
    return result;
}

UdpBatchSender::Flush UdpBatchSender::flush(int fd, std::vector<Done>& done)
{
    if (queued_.empty()) {
        return Flush::DONE;
    }
    // sending_ is empty between flushes, so the swap leaves an empty queue and keeps the storage
    // of both vectors.
    sending_.swap(queued_);
    results_.assign(sending_.size(), boost::system::error_code());
    std::size_t blockedAt = sending_.size();
    // A negative descriptor gives every entry the same error and leaves blockedAt at the end, so
    // the flush counts as done and nothing is queued again.
    if (fd < 0) {
        std::fill(results_.begin(), results_.end(), boost::asio::error::bad_descriptor);
    } else {
        blockedAt = sendPlanned(fd, sending_, results_);
    }
    // With five entries and a block at index 3, entries 3 and 4 return to the queue and sending_
    // shrinks to three. results_ keeps its five, which is how the return below still recognises
    // the block.
    if (blockedAt < sending_.size()) {
        queued_.insert(queued_.begin(), std::make_move_iterator(sending_.begin() + static_cast<std::ptrdiff_t>(blockedAt)),
                       std::make_move_iterator(sending_.end()));
        sending_.resize(blockedAt);
    }
    for (std::size_t i = 0; i < sending_.size(); i++) {
        // Entries without a handler are dropped here, and UdpSendQueue::runDone relies on that: it
        // calls what it finds in the list without testing it.
        if (sending_[i].handler) {
            done.push_back(Done{std::move(sending_[i].handler), results_[i]});
        }
    }
    sending_.clear();
    return blockedAt < results_.size() ? Flush::WOULD_BLOCK : Flush::DONE;
}

void UdpBatchSender::fail(const boost::system::error_code& ec)
{
    // Iterating over a local vector lets a handler queue again without disturbing the loop; what
    // it queues stays for a later flush.
    std::vector<Entry> failed;
    failed.swap(queued_);
    for (auto& entry : failed) {
        if (entry.handler) {
            entry.handler(ec);
        }
    }
}

void UdpBatchSender::plan(std::span<Entry> entries, bool segments)
{
    datagrams_.clear();
    for (const Entry& entry : entries) {
        datagrams_.push_back(velto_udp_batch_datagram{entry.size, &entry.to, entry.toLength});
    }
    // Sized first for one message per datagram, then cut to the number the planner returns.
    messages_.resize(entries.size());
    messages_.resize(velto_udp_batch_plan(datagrams_.data(), datagrams_.size(), segments, messages_.data()));
}

void UdpBatchSender::buildHeaders(std::span<Entry> entries)
{
    // All three arrays get their final size before the loop, because the headers store pointers
    // into them and a later resize could move the storage.
    headers_.resize(messages_.size());
    control_.resize(messages_.size());
    iov_.resize(entries.size());
    for (std::size_t k = 0; k < messages_.size(); k++) {
        const velto_udp_batch_message& message = messages_[k];
        for (std::size_t j = 0; j < message.count; j++) {
            const Entry& entry = entries[message.first + j];
            iov_[message.first + j] = iovec{const_cast<uint8_t*>(entry.data), entry.size};
        }
        mmsghdr& header = headers_[k];
        std::memset(&header, 0, sizeof(header));
        header.msg_hdr.msg_name = &entries[message.first].to;
        header.msg_hdr.msg_namelen = entries[message.first].toLength;
        header.msg_hdr.msg_iov = &iov_[message.first];
        header.msg_hdr.msg_iovlen = message.count;
#ifdef UDP_SEGMENT
        // Three datagrams of 1200 bytes planned as one message have three iovecs, 3600 bytes in
        // all, and a control message saying 1200, at which the kernel cuts them apart.
        if (message.segmentSize != 0) {
            header.msg_hdr.msg_control = control_[k].bytes;
            header.msg_hdr.msg_controllen = sizeof(control_[k].bytes);
            cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(message.segmentSize);
            std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        }
#endif
    }
}

std::size_t UdpBatchSender::sendPlanned(int fd, std::span<Entry> entries,
                                        std::vector<boost::system::error_code>& results)
{
    std::size_t start = 0;
    while (start < entries.size()) {
        // The plan covers only what is left, so its indices count from start: with start 4, a
        // message whose first is 2 begins at entry 6.
        std::span<Entry> rest = entries.subspan(start);
        if (mode_ == Mode::SINGLE) {
            std::size_t blockedAt = entries.size();
            sendSingly(fd, entries, start, rest.size(), results, blockedAt);
            return blockedAt;
        }
        plan(rest, mode_ == Mode::SEGMENTS);
        buildHeaders(rest);
        bool replan = false;
        std::size_t m = 0;
        while (m < messages_.size() && !replan) {
            // The call may take fewer messages than offered and reports an error only when the
            // first of them fails. Advancing by its count therefore makes messages_[m] the one an
            // error belongs to.
            int sent = calls_.sendmmsg(fd, &headers_[m], static_cast<unsigned int>(messages_.size() - m), MSG_DONTWAIT);
            if (sent > 0) {
                m += static_cast<std::size_t>(sent);
                continue;
            }
            // A return of 0 sets no errno, so a fixed error stands in for it.
            const int error = sent == 0 ? EIO : errno;
            if (error == EINTR) {
                continue;
            }
            const velto_udp_batch_message message = messages_[m];
            const std::size_t first = start + message.first;
            if (wouldBlock(error)) {
                return first;
            }
            if (error == ENOSYS) {
                // No sendmmsg in this kernel: one system call per datagram from here on.
                mode_ = Mode::SINGLE;
                start = first;
                replan = true;
                break;
            }
            if (message.segmentSize != 0) {
                // If its datagrams go one by one, the kernel refused the
                // segmentation rather than the datagrams: plain messages
                // from here on, for this socket.
                std::size_t blockedAt = entries.size();
                bool anySent = sendSingly(fd, entries, first, message.count, results, blockedAt);
                // A block part way through ends the flush at that datagram and leaves the mode as
                // it was.
                if (blockedAt < entries.size()) {
                    return blockedAt;
                }
                if (anySent) {
                    mode_ = Mode::MESSAGES;
                    start = first + message.count;
                    replan = true;
                    break;
                }
            } else {
                results[first] = systemError(error);
            }
            // The failure is recorded in results, so the messages behind this one still get their
            // turn.
            m++;
        }
        if (!replan) {
            return entries.size();
        }
    }
    return entries.size();
}

// An error is noted for its datagram and the loop goes on; a full socket stops it. blockedAt is
// written only in that case, so the caller has to preset it to entries.size(). Returns whether at
// least one datagram went out, which sendPlanned takes as proof that segmentation was what the
// kernel refused.
bool UdpBatchSender::sendSingly(int fd, std::span<Entry> entries, std::size_t first, std::size_t count,
                                std::vector<boost::system::error_code>& results, std::size_t& blockedAt)
{
    bool anySent = false;
    for (std::size_t j = first; j < first + count; j++) {
        ssize_t sent = -1;
        do {
            sent = sendOne(fd, entries[j]);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            const int error = errno;
            if (wouldBlock(error)) {
                blockedAt = j;
                return anySent;
            }
            results[j] = systemError(error);
        } else {
            anySent = true;
        }
    }
    return anySent;
}

ssize_t UdpBatchSender::sendOne(int fd, const Entry& entry)
{
    // The casts are needed because iovec and msghdr have non-const pointers, though sending only
    // reads through them.
    iovec iov{const_cast<uint8_t*>(entry.data), entry.size};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in6*>(&entry.to);
    header.msg_namelen = entry.toLength;
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    return calls_.sendmsg(fd, &header, MSG_DONTWAIT);
}

} // namespace velto::util
