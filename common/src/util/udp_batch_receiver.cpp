/*
 * Receives several UDP messages with one system call and interprets each slot's bytes, segment
 * size and sender. The large buffers are shared by all receivers on a thread. A lease claims them
 * for one read and turns to the receiver's own set when an outer read still holds them. After
 * receive() fills the slots, the other helpers read them by index, so their results are good only
 * while the lease lasts and until the next receive.
 */
#include "udp_batch_receiver.hpp"

#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velto::util {

// The headers point into arrays of this same object and are wired up once, so it must stay at one
// address; it is therefore held by unique_ptr and not moved.
struct UdpBatchReceiver::Buffers {
    Buffers() : data(new uint8_t[kMessages * kMessageSize])
    {
        for (std::size_t i = 0; i < kMessages; i++) {
            iov[i].iov_base = data.get() + i * kMessageSize;
            iov[i].iov_len = kMessageSize;
            std::memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_name = &names[i];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i].bytes;
        }
    }

    // Left uninitialised on purpose: see kMessageSize.
    std::unique_ptr<uint8_t[]> data;
    std::array<mmsghdr, kMessages> messages;
    std::array<iovec, kMessages> iov;
    // sockaddr_in6 is the larger of the two address forms, so a slot takes an IPv4 sender as well.
    std::array<sockaddr_in6, kMessages> names;
    struct Control {
        // Room for one int-sized control message, which is how the kernel reports the segment size
        // of a coalesced run.
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kMessages> control;
    std::array<boost::asio::ip::udp::endpoint, kMessages> senders;
    bool inUse = false;
};

UdpBatchReceiver::UdpBatchReceiver(std::size_t limit) : limit_(limit) {}

// Defined here because deleting the receiver's own buffers needs the complete Buffers type.
UdpBatchReceiver::~UdpBatchReceiver() = default;

std::unique_ptr<UdpBatchReceiver::Buffers>& UdpBatchReceiver::threadBuffers()
{
    // Created by the first lease on a thread and freed when the thread ends; being thread-local,
    // inUse needs no lock.
    static thread_local std::unique_ptr<Buffers> shared;
    return shared;
}

UdpBatchReceiver::Lease::Lease(UdpBatchReceiver& receiver)
{
    std::unique_ptr<Buffers>& threadBuffers = UdpBatchReceiver::threadBuffers();
    if (!threadBuffers) {
        threadBuffers = std::make_unique<Buffers>();
    }
    if (!threadBuffers->inUse) {
        buffers = threadBuffers.get();
    } else {
        // Reached when a handler of one read starts another on the same thread; the extra set is
        // then kept for later nested reads.
        if (!receiver.own_) {
            receiver.own_ = std::make_unique<Buffers>();
        }
        buffers = receiver.own_.get();
    }
    buffers->inUse = true;
}

UdpBatchReceiver::Lease::~Lease()
{
    buffers->inUse = false;
}

bool UdpBatchReceiver::enableGro(int fd)
{
#ifdef UDP_GRO
    int on = 1;
    return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
#else
    (void)fd;
    return false;
#endif
}

std::size_t UdpBatchReceiver::receive(Buffers& buffers, int fd, std::size_t maxMessages,
                                      boost::system::error_code& ec)
{
    const std::size_t count = std::min(maxMessages, kMessages);
    for (std::size_t i = 0; i < count; i++) {
        msghdr& header = buffers.messages[i].msg_hdr;
        // The kernel overwrites these lengths with what it stored, so without a reset a short IPv4
        // address would leave too little room for the next IPv6 one.
        header.msg_namelen = sizeof(sockaddr_in6);
        header.msg_controllen = sizeof(Buffers::Control::bytes);
        header.msg_flags = 0;
        buffers.messages[i].msg_len = 0;
    }
    int n = -1;
    do {
        // MSG_DONTWAIT keeps even a blocking socket from stalling the thread; a signal before any
        // data just repeats the call.
        n = recvmmsg(fd, buffers.messages.data(), static_cast<unsigned int>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            ec = boost::asio::error::would_block;
        } else {
            ec = boost::system::error_code(error, boost::system::system_category());
        }
        return 0;
    }
    ec = {};
    return static_cast<std::size_t>(n);
}

std::span<const uint8_t> UdpBatchReceiver::messageBytes(const Buffers& buffers, std::size_t i)
{
    return {static_cast<const uint8_t*>(buffers.iov[i].iov_base), std::min<std::size_t>(buffers.messages[i].msg_len, kMessageSize)};
}

// A run of eight 1000-byte datagrams and one of 200 may arrive as 8200 bytes with segment size
// 1000, the last piece being the shorter rest. Without the option the whole length comes back,
// making the message a single piece.
std::size_t UdpBatchReceiver::segmentSize(const Buffers& buffers, std::size_t i, std::size_t length)
{
#ifdef UDP_GRO
    const msghdr& header = buffers.messages[i].msg_hdr;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
            // A size of zero would give a caller that steps by it no progress, so it counts as no
            // option.
            if (segment > 0) {
                return static_cast<std::size_t>(segment);
            }
        }
    }
#else
    (void)buffers;
    (void)i;
#endif
    return length;
}

const boost::asio::ip::udp::endpoint& UdpBatchReceiver::senderOf(Buffers& buffers, std::size_t i)
{
    boost::asio::ip::udp::endpoint& sender = buffers.senders[i];
    const std::size_t length = std::min<std::size_t>(buffers.messages[i].msg_hdr.msg_namelen, sizeof(sockaddr_in6));
    std::memcpy(sender.data(), &buffers.names[i], length);
    // The copied bytes carry the address family, and the length must match it: 16 for IPv4, 28 for
    // IPv6.
    sender.resize(length);
    return sender;
}

} // namespace velto::util
