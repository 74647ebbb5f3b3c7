/*
 * Sends real datagrams over loopback from two sockets to a third and compares what the receive
 * batch yields with what was sent, byte for byte and in order. One sender goes through the send
 * batch, the other calls sendto directly. The source ports of the first and last datagrams then
 * show that each kept its own sender.
 */
#include "loopback_socket.h"

#include <modules/libevent/vm_libevent_udp_batch.h>
#include <modules/libevent/vm_libevent_udp_send_batch.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A run of equal datagrams that one send batch puts in a segmented message
// reaches a socket with UDP_GRO as one coalesced message, which the receive
// batch hands out again as the datagrams it carries, with their source; a
// datagram from another sender comes as a message of its own.
TEST(UdpReceiveBatch, ACoalescedTrainIsHandedOutDatagramByDatagram)
{
    sockaddr_in to{}, from{}, other{};
    int receiver = loopbackSocket(&to);
    int sender = loopbackSocket(&from);
    int otherSender = loopbackSocket(&other);
    if (!vm_libevent_udp_batch_enable_gro(receiver)) {
        close(receiver);
        close(sender);
        close(otherSender);
        GTEST_SKIP() << "no UDP_GRO in this kernel";
    }
    vm_libevent_udp_send_batch* send = vm_libevent_udp_send_batch_new();
    vm_libevent_udp_batch* batch = vm_libevent_udp_batch_new();
    ASSERT_NE(send, nullptr);
    ASSERT_NE(batch, nullptr);

    std::vector<Bytes> sent;
    // The flush lowers this when the kernel refuses segments, so it later tells whether a
    // coalesced message can be expected.
    uint8_t mode = VM_LIBEVENT_UDP_SEND_SEGMENTS;
    for (uint8_t i = 0; i < 10; i++) {
        sent.push_back(Bytes(1000, i));
    }
    // A shorter datagram can only close a run, so the train is 10 x 1000 + 300 = 10300 bytes.
    sent.push_back(Bytes(300, 10));
    for (const Bytes& d : sent) {
        ASSERT_TRUE(vm_libevent_udp_send_batch_add(send, sender, &mode, nullptr, 0, (const sockaddr*)&to, sizeof(to),
                                                   d.data(), d.size()));
    }
    // Flushed before the direct sendto, so the lone datagram queues last, as the expected order
    // needs.
    vm_libevent_udp_send_batch_flush(send, nullptr);
    const Bytes alone(77, 0xAB);
    sendto(otherSender, alone.data(), alone.size(), 0, (const sockaddr*)&to, sizeof(to));
    pollfd p{receiver, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);

    std::vector<Bytes> got;
    std::vector<uint16_t> ports;
    // Stops at 12 datagrams or after four fills, so a lost one fails the comparison instead of
    // hanging.
    for (int fills = 0; fills < 4 && got.size() < sent.size() + 1; fills++) {
        if (vm_libevent_udp_batch_fill(batch, receiver) <= 0) {
            poll(&p, 1, 100);
            continue;
        }
        if (fills == 0 && mode == VM_LIBEVENT_UDP_SEND_SEGMENTS) {
            EXPECT_EQ(batch->segment[0], 1000) << "the train came coalesced";
        }
        while (vm_libevent_udp_batch_pending(batch)) {
            size_t length = 0;
            const sockaddr_storage* source = nullptr;
            // Starts as true so that a take that leaves it unset fails the check.
            bool truncated = true;
            const uint8_t* data = vm_libevent_udp_batch_take(batch, &length, &source, &truncated);
            EXPECT_FALSE(truncated);
            got.emplace_back(data, data + length);
            ports.push_back(ntohs(((const sockaddr_in*)source)->sin_port));
        }
    }
    std::vector<Bytes> expected = sent;
    expected.push_back(alone);
    EXPECT_EQ(got, expected);
    // Must hold before front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(ports.size(), expected.size());
    EXPECT_EQ(ports.front(), ntohs(from.sin_port));
    EXPECT_EQ(ports.back(), ntohs(other.sin_port));

    vm_libevent_udp_batch_free(batch);
    vm_libevent_udp_send_batch_free(send);
    close(receiver);
    close(sender);
    close(otherSender);
}

}  // namespace
