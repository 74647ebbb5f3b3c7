// Batched UDP sends and receives on loopback: every way of sending puts the
// same datagrams on the wire, each refusal of the kernel falls back and is
// remembered, and a batched read hands on what single reads would have.

#include <util/udp_batch_receiver.hpp>
#include <util/udp_batch_sender.hpp>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velto::util {
namespace {

using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// A non-blocking UDP socket on 127.0.0.1 with an ephemeral port.
struct LoopbackSocket {
    LoopbackSocket()
    {
        // Non-blocking, so a full send buffer shows up as an error to the sender instead of
        // stalling the test.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Asks for 4 MiB, because a whole batch is sent before anything is read and a full receive
        // buffer would silently drop datagrams.
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t length = sizeof(a);
        // The port was left at 0 for bind, so the kernel's choice has to be read back.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~LoopbackSocket() { close(fd); }
    udp::endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), port}; }
    // Single reads until nothing came for 20 ms (loopback delivers within the send).
    std::vector<Bytes> drain() const
    {
        std::vector<Bytes> got;
        // Larger than the biggest UDP payload, so a single read never cuts a datagram.
        Bytes buffer(70000);
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 20) > 0) {
            // A result of 0 is an empty datagram, not an end of stream, and is recorded as empty
            // Bytes; only a negative result ends the loop.
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                break;
            }
            got.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return got;
    }
    int fd = -1;
    uint16_t port = 0;
};

// Byte i is tag + i modulo 256, so a wrong offset or a swapped datagram shows in the comparison.
// For example, datagram(300, 50) starts at 50 and wraps to 0 at index 206.
Bytes datagram(std::size_t size, uint8_t tag)
{
    Bytes d(size);
    for (std::size_t i = 0; i < size; i++) {
        d[i] = static_cast<uint8_t>(tag + i);
    }
    return d;
}

// What one test batch holds: runs of equal datagrams, a shorter tail, a
// datagram for another peer in the middle of a run, an empty datagram.
struct Batch {
    std::vector<Bytes> toA;
    std::vector<Bytes> toB;
    // The order across both peers, which the two lists alone would lose; the test queues by it.
    std::vector<std::pair<int, std::size_t>> order; // (peer, index)
};

// Yields 16 datagrams for peer 0 and 71 for peer 1, 87 in all. Changes of size, of peer and to an
// empty datagram each force a sender that joins equal neighbours to end its run.
Batch mixedBatch()
{
    Batch b;
    auto add = [&b](int peer, Bytes d) {
        auto& list = peer == 0 ? b.toA : b.toB;
        // Taken before the push, so the size is the index the new datagram is about to get.
        b.order.emplace_back(peer, list.size());
        list.push_back(std::move(d));
    };
    for (int i = 0; i < 10; i++) {
        add(0, datagram(1000, static_cast<uint8_t>(i)));
    }
    add(0, datagram(300, 50));
    for (int i = 0; i < 3; i++) {
        add(0, datagram(700, static_cast<uint8_t>(60 + i)));
    }
    // Has the same size as the datagrams around it, so only the peer tells them apart: joining by
    // size alone would deliver it to the wrong socket.
    add(1, datagram(700, 70));
    add(0, datagram(700, 80));
    add(0, Bytes());
    for (int i = 0; i < 70; i++) {
        add(1, datagram(100, static_cast<uint8_t>(i)));
    }
    return b;
}

// Tells whether a message asks the kernel to split it into several datagrams, by walking its
// control messages. Without UDP_SEGMENT in the headers the answer is false.
bool hasSegmentOption(const msghdr& h)
{
#ifdef UDP_SEGMENT
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) {
            return true;
        }
    }
#endif
    return false;
}

// Kernels that refuse one way of sending, counting what was asked of them.
int segmentedAttempts = 0;
int mmsgCalls = 0;

// Refuses segmented messages with EIO and passes plain ones to the real call, so the datagrams of
// the fallback do reach the wire.
ssize_t sendmsgWithoutSegments(int fd, const msghdr* h, int flags)
{
    if (hasSegmentOption(*h)) {
        segmentedAttempts++;
        errno = EIO;
        return -1;
    }
    return ::sendmsg(fd, h, flags);
}

int sendmmsgWithoutSegments(int fd, mmsghdr* messages, unsigned int count, int flags)
{
    mmsgCalls++;
    for (unsigned int i = 0; i < count; i++) {
        ssize_t n = sendmsgWithoutSegments(fd, &messages[i].msg_hdr, flags);
        if (n < 0) {
            // Keeps the contract of sendmmsg: -1 with errno only when the first message fails,
            // otherwise the number sent before the failure. If message 3 fails, the result is 3,
            // and the caller meets the error when it tries again from there.
            return i == 0 ? -1 : static_cast<int>(i);
        }
        messages[i].msg_len = static_cast<unsigned int>(n);
    }
    return static_cast<int>(count);
}

// Acts as a kernel without the call, which the sender must answer by sending one message at a
// time.
int sendmmsgMissing(int, mmsghdr*, unsigned int, int)
{
    mmsgCalls++;
    errno = ENOSYS;
    return -1;
}

// Full after two messages until the test empties it.
int roomLeft = 2;
// With room for two and five messages offered, the first call returns 2 and the next one -1 with
// EAGAIN, just as a full socket buffer would.
int sendmmsgFillingUp(int fd, mmsghdr* messages, unsigned int count, int flags)
{
    mmsgCalls++;
    for (unsigned int i = 0; i < count; i++) {
        if (roomLeft == 0) {
            errno = EAGAIN;
            return i == 0 ? -1 : static_cast<int>(i);
        }
        roomLeft--;
        ssize_t n = ::sendmsg(fd, &messages[i].msg_hdr, flags);
        if (n < 0) {
            return i == 0 ? -1 : static_cast<int>(i);
        }
    }
    return static_cast<int>(count);
}

TEST(UdpBatchSender, EveryModePutsTheSameDatagramsOnTheWireInOrder)
{
    struct Case {
        const char* name;
        UdpBatchSender::SystemCalls calls;
        // Empty for the real kernel, since the mode it ends in depends on what the machine
        // supports.
        std::optional<UdpBatchSender::Mode> modeAfter;
    };
    const Case cases[] = {
        {"kernel as it is", UdpBatchSender::systemCalls(), std::nullopt},
        {"segmentation refused", {&sendmmsgWithoutSegments, &sendmsgWithoutSegments}, UdpBatchSender::Mode::MESSAGES},
        {"no sendmmsg", {&sendmmsgMissing, &::sendmsg}, UdpBatchSender::Mode::SINGLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocket from, a, b;
        // A new sender for each case, because a mode learned from one set of calls would carry
        // over into the next.
        UdpBatchSender sender;
        sender.setSystemCalls(c.calls);
        segmentedAttempts = 0;
        mmsgCalls = 0;
        // The second round shows that the fallback is remembered: the counters are not reset
        // between rounds, so asking again would raise them to 2.
        for (int round = 0; round < 2; round++) {
            Batch batch = mixedBatch();
            std::vector<int> completed;
            for (std::size_t k = 0; k < batch.order.size(); k++) {
                auto [peer, index] = batch.order[k];
                const Bytes& d = peer == 0 ? batch.toA[index] : batch.toB[index];
                sender.queue(d, peer == 0 ? a.endpoint() : b.endpoint(),
                             [&completed, k](const boost::system::error_code& ec) {
                                 EXPECT_FALSE(ec) << ec.message();
                                 completed.push_back(static_cast<int>(k));
                             });
            }
            EXPECT_EQ(sender.flush(from.fd), UdpBatchSender::Flush::DONE);
            EXPECT_TRUE(sender.empty());
            // Checked before the loop below, which pairs each completion with its place in the
            // queue.
            ASSERT_EQ(completed.size(), batch.order.size());
            for (std::size_t k = 0; k < completed.size(); k++) {
                EXPECT_EQ(completed[k], static_cast<int>(k)) << "handlers run in queue order";
            }
            // Each receiver can only show the order of its own datagrams; the order across peers
            // is covered by the completion check above.
            EXPECT_EQ(a.drain(), batch.toA);
            EXPECT_EQ(b.drain(), batch.toB);
            if (c.modeAfter) {
                EXPECT_EQ(sender.mode(), *c.modeAfter);
            }
        }
        if (c.modeAfter == UdpBatchSender::Mode::MESSAGES) {
            EXPECT_EQ(segmentedAttempts, 1) << "the refusal is remembered for the socket";
        }
        if (c.modeAfter == UdpBatchSender::Mode::SINGLE) {
            EXPECT_EQ(mmsgCalls, 1) << "a missing sendmmsg is asked for once";
        }
    }
}

TEST(UdpBatchSender, FailuresReachTheirOwnHandlersAndAFullSocketKeepsTheRestQueued)
{
    LoopbackSocket from, a;
    UdpBatchSender sender;
    // An IPv6 destination cannot be reached from an IPv4 socket: that one
    // datagram fails, its neighbours go.
    udp::endpoint unreachable(boost::asio::ip::make_address("::1"), 9);
    // Each handler writes only its own slot. An untouched slot reads as success too, so the drain
    // below confirms which datagrams really went.
    std::vector<boost::system::error_code> results(3);
    Bytes one = datagram(100, 1), two = datagram(100, 2), three = datagram(100, 3);
    sender.queue(one, a.endpoint(), [&](const boost::system::error_code& ec) { results[0] = ec; });
    sender.queue(two, unreachable, [&](const boost::system::error_code& ec) { results[1] = ec; });
    sender.queue(three, a.endpoint(), [&](const boost::system::error_code& ec) { results[2] = ec; });
    EXPECT_EQ(sender.flush(from.fd), UdpBatchSender::Flush::DONE);
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(a.drain(), (std::vector<Bytes>{one, three}));

    // The queue is empty here, so the swap of system calls affects only the datagrams queued from
    // now on.
    sender.setSystemCalls({&sendmmsgFillingUp, &::sendmsg});
    roomLeft = 2;
    std::vector<Bytes> batch;
    for (int i = 0; i < 5; i++) {
        // Sizes rise from 200 to 204, so no two can travel as one segmented message and the room
        // of two means exactly two datagrams.
        batch.push_back(datagram(200 + i, static_cast<uint8_t>(i)));
    }
    int done = 0;
    for (auto& d : batch) {
        sender.queue(d, a.endpoint(), [&done](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            done++;
        });
    }
    EXPECT_EQ(sender.flush(from.fd), UdpBatchSender::Flush::WOULD_BLOCK);
    EXPECT_EQ(done, 2) << "only what went out is completed";
    EXPECT_FALSE(sender.empty());
    // Queued behind the three still held back, so a sender that favoured new datagrams would be
    // caught by the order check.
    Bytes late = datagram(50, 9);
    sender.queue(late, a.endpoint(), [&done](const boost::system::error_code&) { done++; });
    roomLeft = 100;
    EXPECT_EQ(sender.flush(from.fd), UdpBatchSender::Flush::DONE);
    // Two completed earlier, three held back and the late one make six.
    EXPECT_EQ(done, 6);
    batch.push_back(late);
    EXPECT_EQ(a.drain(), batch) << "the held-back datagrams go first, in order";

    boost::system::error_code closed;
    sender.queue(one, a.endpoint(), [&](const boost::system::error_code& ec) { closed = ec; });
    // DONE says only that nothing is left in the queue, not that sending worked; the error for the
    // bad descriptor goes to the handler.
    EXPECT_EQ(sender.flush(-1), UdpBatchSender::Flush::DONE);
    EXPECT_EQ(closed, boost::asio::error::bad_descriptor);
}

TEST(UdpBatchReceiver, ReadsRunsApartCutsLongDatagramsAndNestsSafely)
{
    LoopbackSocket from, to;
    // Coalescing is optional: the expected datagrams are the same with or without it, and the flag
    // only labels a failure.
    bool gro = UdpBatchReceiver::enableGro(to.fd);
    // The limit is per datagram, not per read: the 2000-byte one below is cut to 1500, while a
    // coalesced run longer than that is delivered whole, piece by piece.
    UdpBatchReceiver receiver(1500);
    boost::system::error_code ec;
    auto nothing = [](const UdpBatchReceiver::Datagram&) { ADD_FAILURE() << "nothing was sent"; };
    EXPECT_EQ(receiver.read(to.fd, 32, ec, nothing), 0u);
    EXPECT_EQ(ec, boost::asio::error::would_block);

    // A segmented run (coalesced again on a socket with GRO), then a long
    // datagram and an empty one.
    std::vector<Bytes> sent;
    UdpBatchSender sender;
    for (int i = 0; i < 8; i++) {
        sent.push_back(datagram(1000, static_cast<uint8_t>(i)));
    }
    sent.push_back(datagram(200, 99));
    sent.push_back(datagram(2000, 7));
    sent.push_back(Bytes());
    for (auto& d : sent) {
        // No handler is given, so what the reader gets is the only evidence of the send.
        sender.queue(d, to.endpoint(), nullptr);
    }
    ASSERT_EQ(sender.flush(from.fd), UdpBatchSender::Flush::DONE);
    // Index 9 is the 2000-byte datagram, after eight of 1000 and one of 200. It is shortened only
    // after the flush, so the full length went out and the receiver did the cutting.
    sent[9].resize(1500);

    std::vector<Bytes> got;
    pollfd p{to.fd, POLLIN, 0};
    // One read need not bring everything, so it repeats, bounded by 20 rounds and by a wait of up
    // to 500 ms for each; a lost datagram ends in a failed comparison, not a hang.
    for (int i = 0; i < 20 && got.size() < sent.size() && poll(&p, 1, 500) > 0; i++) {
        receiver.read(to.fd, 32, ec, [&](const UdpBatchReceiver::Datagram& d) {
            EXPECT_EQ(d.sender.port(), from.endpoint().port());
            got.emplace_back(d.bytes.begin(), d.bytes.end());
        });
        EXPECT_TRUE(!ec || ec == boost::asio::error::would_block) << ec.message();
    }
    EXPECT_EQ(got, sent) << (gro ? "with" : "without") << " GRO";

    // A read from inside another read's hand-over gets buffers of its own.
    LoopbackSocket other;
    Bytes outer = datagram(600, 1), inner = datagram(900, 2);
    // The temporary endpoints live until the end of the full expression, so the pointer from
    // data() is valid during the call.
    sendto(from.fd, outer.data(), outer.size(), 0, to.endpoint().data(), static_cast<socklen_t>(to.endpoint().size()));
    sendto(from.fd, inner.data(), inner.size(), 0, other.endpoint().data(),
           static_cast<socklen_t>(other.endpoint().size()));
    // Both sockets must be readable before the outer read starts, as the nested read does not wait
    // for data.
    poll(&p, 1, 500);
    pollfd q{other.fd, POLLIN, 0};
    poll(&q, 1, 500);
    UdpBatchReceiver nested(1500);
    std::vector<Bytes> seen;
    receiver.read(to.fd, 32, ec, [&](const UdpBatchReceiver::Datagram& d) {
        nested.read(other.fd, 32, ec, [&](const UdpBatchReceiver::Datagram& n) { seen.emplace_back(n.bytes.begin(), n.bytes.end()); });
        // Copied only after the nested read has finished: if both reads used the same buffers, the
        // inner datagram would have overwritten these bytes. This is also why inner comes first in
        // the expected list.
        seen.emplace_back(d.bytes.begin(), d.bytes.end());
    });
    EXPECT_EQ(seen, (std::vector<Bytes>{inner, outer}));
}

} // namespace
} // namespace velto::util
