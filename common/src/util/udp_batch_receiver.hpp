#pragma once
// Reads what a UDP socket holds in few system calls: recvmmsg into buffers
// that the sockets of one thread share and, where the kernel offers it,
// UDP_GRO, with which a run of equal datagrams from one sender arrives as one
// buffer and its segment size in a control message. The datagrams are handed
// on one by one, segments of a run split apart again, so a reader sees what
// single receives would have given it.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velto::util {

class UdpBatchReceiver {
public:
    // Kernel messages one read takes at most.
    static constexpr std::size_t kMessages = 32;
    // Room for one message: the largest datagram or coalesced run. Pages of it
    // that nothing reaches are never touched, so the reserve costs address
    // space, not memory.
    static constexpr std::size_t kMessageSize = 65536;

    struct Datagram {
        std::span<const uint8_t> bytes;
        const boost::asio::ip::udp::endpoint& sender;
    };

    // Asks the kernel to keep runs together for this socket; false where it
    // cannot (older kernels), and then every datagram arrives on its own.
    static bool enableGro(int fd);

    // Each datagram handed on is at most `limit` bytes: a longer one is cut,
    // as a receive into a buffer of that size would cut it.
    explicit UdpBatchReceiver(std::size_t limit);
    ~UdpBatchReceiver();
    UdpBatchReceiver(const UdpBatchReceiver&) = delete;
    UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

    // One read without waiting, of at most `maxMessages` kernel messages
    // (kMessages at most); `each` gets every datagram in arrival order and
    // may not keep its bytes. Returns the number of messages read: 0 with ec
    // would_block when nothing was ready, 0 with another ec when the read
    // failed (an ICMP error queued on the socket, for one).
    template <typename Each>
    std::size_t read(int fd, std::size_t maxMessages, boost::system::error_code& ec, Each&& each)
    {
        Lease lease(*this);
        const std::size_t n = receive(*lease.buffers, fd, maxMessages, ec);
        for (std::size_t i = 0; i < n; i++) {
            std::span<const uint8_t> message = messageBytes(*lease.buffers, i);
            const std::size_t segment = segmentSize(*lease.buffers, i, message.size());
            const boost::asio::ip::udp::endpoint& sender = senderOf(*lease.buffers, i);
            if (message.empty()) {
                each(Datagram{message, sender});
                continue;
            }
            for (std::size_t offset = 0; offset < message.size(); offset += segment) {
                std::span<const uint8_t> datagram = message.subspan(offset, std::min(segment, message.size() - offset));
                each(Datagram{datagram.first(std::min(datagram.size(), limit_)), sender});
            }
        }
        return n;
    }

private:
    struct Buffers;
    // The thread's shared buffers while no other read of the thread holds
    // them, else this receiver's own.
    struct Lease {
        explicit Lease(UdpBatchReceiver& receiver);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Buffers* buffers;
    };

    static std::unique_ptr<Buffers>& threadBuffers();
    static std::size_t receive(Buffers& buffers, int fd, std::size_t maxMessages, boost::system::error_code& ec);
    static std::span<const uint8_t> messageBytes(const Buffers& buffers, std::size_t i);
    // The size of the segments of message i, its whole length when it is a
    // single datagram.
    static std::size_t segmentSize(const Buffers& buffers, std::size_t i, std::size_t length);
    static const boost::asio::ip::udp::endpoint& senderOf(Buffers& buffers, std::size_t i);

    std::size_t limit_;
    std::unique_ptr<Buffers> own_;
};

} // namespace velto::util
