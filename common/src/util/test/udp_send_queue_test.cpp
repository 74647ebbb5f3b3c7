// The pacing of a socket's sends on a service thread, on loopback (where a
// datagram is in the receiver's queue when its send returns): the first of a
// burst leaves at once (the pieces of one message together), the rest
// together when the handler returns or once the oldest has waited the hold;
// handlers never run inside a send; and what a full socket refuses waits, in
// order, within a bounded room.

#include <util/io_service.hpp>
#include <util/udp_send_queue.hpp>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velto::util {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// What the receiver holds now, each datagram's first byte.
std::vector<int> arrived(udp::socket& receiver)
{
    std::vector<int> got;
    uint8_t buffer[2048];
    ssize_t n = 0;
    while ((n = recv(receiver.native_handle(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        got.push_back(buffer[0]);
    }
    return got;
}

// The time the queues of these tests read, moved by the test.
std::atomic<int64_t> fakeMicroseconds{1000000};
UdpSendQueue::Clock::time_point fakeNow()
{
    return UdpSendQueue::Clock::time_point(std::chrono::microseconds(fakeMicroseconds.load()));
}

// Runs the work on a fresh service thread and waits for it and for what it
// posted.
void onService(const std::function<void(boost::asio::io_context&)>& work)
{
    auto service = IoService::create("send_queue");
    std::promise<void> ran;
    boost::asio::post(service->getIoContext(), [&] {
        work(service->getIoContext());
        boost::asio::post(service->getIoContext(), [&ran] { ran.set_value(); });
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    service->stop();
}

struct Sockets {
    explicit Sockets(boost::asio::io_context& io)
        : receiver(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          sender(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        sender.non_blocking(true);
    }
    udp::socket receiver;
    udp::socket sender;
};

// A queue on a service thread that notes, after each send, what has arrived.
struct Burst {
    struct Seen {
        std::vector<std::vector<int>> arrivals;
        std::vector<int> completed;
        std::vector<int> completedInside;
        std::vector<int> afterReturn;
    };
    explicit Burst(boost::asio::io_context& io) : sockets(io), queue(std::make_shared<UdpSendQueue>(sockets.sender))
    {
        queue->setClock(&fakeNow);
    }
    void send(uint8_t b, int64_t afterMicroseconds)
    {
        fakeMicroseconds += afterMicroseconds;
        queue->send(std::span<const uint8_t>(&bytes[b], 1), sockets.receiver.local_endpoint(),
                    [this, b](const boost::system::error_code& ec) {
                        EXPECT_FALSE(ec);
                        seen.completed.push_back(b);
                    },
                    queue);
        seen.arrivals.push_back(arrived(sockets.receiver));
    }
    Sockets sockets;
    std::shared_ptr<UdpSendQueue> queue;
    const std::vector<uint8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7};
    Seen seen;
};

TEST(UdpSendQueue, TheFirstOfABurstLeavesAtOnceAndTheRestNoLaterThanTheHold)
{
    const int64_t hold = UdpSendQueue::kHoldAtMost.count();
    Burst::Seen result;
    onService([&result, hold](boost::asio::io_context& io) {
        auto burst = std::make_shared<Burst>(io);
        burst->send(1, 0);     // the socket has been idle: at once
        burst->send(2, 5);     // it has just sent: waits for its batch
        burst->send(3, 5);     // the batch is younger than the hold: waits
        burst->send(4, hold);  // the batch has waited the hold: all of it goes
        burst->send(5, 5);     // just sent: waits
        burst->seen.completedInside = burst->seen.completed;
        boost::asio::post(io, [&io, &result, hold, burst] {
            burst->seen.afterReturn = arrived(burst->sockets.receiver);
            burst->send(6, hold + 1);  // quiet for longer than the hold: a new burst, at once
            {
                // The pieces of one message: together, when the last is sent.
                UdpSendQueue::Together together;
                burst->send(7, hold + 1);
                burst->send(0, 1);
            }
            burst->seen.arrivals.push_back(arrived(burst->sockets.receiver));
            // Once its handlers have run; the burst ends on this thread.
            boost::asio::post(io, [&result, b = burst]() mutable {
                result = b->seen;
                b.reset();
            });
        });
    });
    EXPECT_EQ(result.arrivals, (std::vector<std::vector<int>>{{1}, {}, {}, {2, 3, 4}, {}, {6}, {}, {}, {7, 0}}));
    EXPECT_TRUE(result.completedInside.empty()) << "no handler runs inside the handler that sent";
    EXPECT_EQ(result.afterReturn, (std::vector<int>{5})) << "the rest went when its handler returned";
    EXPECT_EQ(result.completed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 0})) << "in the order of the sends";
}

// A socket that takes two datagrams and then nothing, until the test lets it.
std::atomic<int> roomLeft{0};
int sendmmsgFillingUp(int fd, mmsghdr* messages, unsigned int count, int flags)
{
    for (unsigned int i = 0; i < count; i++) {
        if (roomLeft.load() == 0) {
            errno = EAGAIN;
            return i == 0 ? -1 : static_cast<int>(i);
        }
        roomLeft--;
        if (::sendmsg(fd, &messages[i].msg_hdr, flags) < 0) {
            return i == 0 ? -1 : static_cast<int>(i);
        }
    }
    return static_cast<int>(count);
}

// Copies of what a full socket refuses wait in the queue's room, in order;
// once the room is used up a copy is refused (and the caller told), and
// nothing the queue took is lost once the socket takes again.
TEST(UdpSendQueue, CopiesWaitForAFullSocketInABoundedRoomAndLeaveInOrder)
{
    // Each a byte longer than the one before, so that no two go as one
    // segmented message: the stand-in refuses by message.
    constexpr std::size_t kSize = 16000;
    auto sizeOf = [](std::size_t i) { return kSize + 1 + i; };
    boost::asio::io_context io;
    Sockets sockets(io);
    int size = 4 << 20;
    setsockopt(sockets.receiver.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    UdpSendQueue queue(sockets.sender);
    queue.setClock(&fakeNow);  // no hold runs out
    queue.sender().setSystemCalls({&sendmmsgFillingUp, &::sendmsg});
    roomLeft = 2;
    const udp::endpoint to = sockets.receiver.local_endpoint();
    std::vector<int> taken;
    std::vector<int> completed;
    for (std::size_t i = 0; i < 26; i++) {
        Bytes bytes(sizeOf(i), static_cast<uint8_t>(i));
        auto handler = [&completed, i](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            completed.push_back(static_cast<int>(i));
        };
        if (queue.sendCopy(bytes, to, handler, nullptr)) {
            taken.push_back(static_cast<int>(i));
        }
        // The caller's bytes are gone at once: what waits is a copy.
        std::fill(bytes.begin(), bytes.end(), 0xEE);
    }
    EXPECT_TRUE(completed.empty()) << "no handler runs inside a send";
    // The first went at once; the room held the next 16, the 17th found it
    // full and the socket taking one more only: it and the rest are refused.
    ASSERT_EQ(taken.size(), 17u);
    // The socket takes again; the flush, and the wait for writable, send the rest.
    roomLeft = 1 << 30;
    io.run_for(200ms);
    std::vector<int> got;
    Bytes buffer(2 * kSize);
    ssize_t n = 0;
    while ((n = recv(sockets.receiver.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        ASSERT_EQ(static_cast<std::size_t>(n), sizeOf(buffer[0]));
        ASSERT_EQ(std::count(buffer.begin(), buffer.begin() + n, buffer[0]), n) << "a copy, intact";
        got.push_back(buffer[0]);
    }
    EXPECT_EQ(got, taken);
    EXPECT_EQ(completed, taken);
}

} // namespace
} // namespace velto::util
