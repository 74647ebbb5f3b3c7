#include "loopback_socket.h"

#include <modules/libevent/vm_libevent_udp_send_batch.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The system calls of the batch with a record of what they were given and,
// when told, the failure of a kernel that refuses segmentation or lacks
// sendmmsg, or drops one datagram.
struct Calls {
    enum Failure { NONE, REFUSE_SEGMENTS, NO_SENDMMSG, DROP_SECOND_MESSAGE, FULL_AFTER_ONE };
    static Failure failure;
    static int fullFd;  // FULL_AFTER_ONE: the socket that takes one message and then has no room
    static int sendmmsgCalls;
    static int sendmsgCalls;
    static int segmentedMessages;
    static int messagesSeen;

    static void reset(Failure f)
    {
        failure = f;
        sendmmsgCalls = sendmsgCalls = segmentedMessages = messagesSeen = 0;
    }
    static int sendmmsgCall(int fd, struct mmsghdr* messages, unsigned int count, int flags)
    {
        sendmmsgCalls++;
        if (failure == NO_SENDMMSG) {
            errno = ENOSYS;
            return -1;
        }
        if (failure == FULL_AFTER_ONE && fd == fullFd) {
            if (messagesSeen > 0) {
                errno = EAGAIN;
                return -1;
            }
            count = 1;
        }
        for (unsigned i = 0; i < count; i++) {
            if (failure == DROP_SECOND_MESSAGE && messagesSeen + (int)i == 1) {
                // The kernel reports the messages before the failing one.
                if (i == 0) {
                    messagesSeen++;
                    errno = ECONNREFUSED;
                    return -1;
                }
                count = i;
                break;
            }
            if (messages[i].msg_hdr.msg_iovlen > 1) {
                if (failure == REFUSE_SEGMENTS) {
                    if (i == 0) {
                        errno = EIO;
                        return -1;
                    }
                    count = i;
                    break;
                }
                segmentedMessages++;
            }
        }
        int sent = sendmmsg(fd, messages, count, flags);
        if (sent > 0) {
            messagesSeen += sent;
        }
        return sent;
    }
    static ssize_t sendmsgCall(int fd, const struct msghdr* message, int flags)
    {
        sendmsgCalls++;
        return sendmsg(fd, message, flags);
    }
};
Calls::Failure Calls::failure = Calls::NONE;
int Calls::fullFd = -1;
int Calls::sendmmsgCalls = 0;
int Calls::sendmsgCalls = 0;
int Calls::segmentedMessages = 0;
int Calls::messagesSeen = 0;

// Datagrams waiting on the socket, in arrival order.
std::vector<Bytes> drain(int fd)
{
    return receiveDatagrams(fd, SIZE_MAX, 1000, 10);
}

Bytes datagram(size_t length, uint8_t tag)
{
    Bytes d(length, tag);
    if (length > 0) {
        d[length - 1] = (uint8_t)(tag ^ 0xFF);
    }
    return d;
}

class UdpSendBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        batch = vm_libevent_udp_send_batch_new();
        ASSERT_NE(batch, nullptr);
        batch->calls.sendmmsg = &Calls::sendmmsgCall;
        batch->calls.sendmsg = &Calls::sendmsgCall;
        sockaddr_in unused{};
        sender = loopbackSocket(&unused);
        otherSender = loopbackSocket(&unused);
        peerA = loopbackSocket(&addressA);
        peerB = loopbackSocket(&addressB);
    }
    void TearDown() override
    {
        vm_libevent_udp_send_batch_free(batch);
        for (int fd : {sender, otherSender, peerA, peerB}) {
            close(fd);
        }
    }
    void add(int fd, uint8_t* mode, const sockaddr_in& to, const Bytes& d)
    {
        ASSERT_TRUE(vm_libevent_udp_send_batch_add(batch, fd, mode, nullptr, 0, (const sockaddr*)&to, sizeof(to),
                                                   d.data(), d.size()));
    }

    vm_libevent_udp_send_batch* batch = nullptr;
    int sender = -1, otherSender = -1, peerA = -1, peerB = -1;
    sockaddr_in addressA{}, addressB{};
};

// A run of equal datagrams to one peer, its shorter last one included, goes
// as one segmented message; each fallback is taken when the kernel pushes
// the socket to it and kept for its later batches.
TEST_F(UdpSendBatch, SegmentsFallBackToMessagesThenToSingleSendsAndTheSocketKeepsItsChoice)
{
    struct Case {
        const char* name;
        Calls::Failure failure;
        uint8_t modeAfter;
        bool segmented;
        bool singleSends;
    };
    const Case cases[] = {
        {"segments taken", Calls::NONE, VM_LIBEVENT_UDP_SEND_SEGMENTS, true, false},
        {"segments refused", Calls::REFUSE_SEGMENTS, VM_LIBEVENT_UDP_SEND_MMSG, false, false},
        {"no sendmmsg", Calls::NO_SENDMMSG, VM_LIBEVENT_UDP_SEND_SINGLE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mode = VM_LIBEVENT_UDP_SEND_SEGMENTS;
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            Calls::reset(c.failure);
            std::vector<Bytes> sent;
            for (uint8_t i = 0; i < 5; i++) {
                sent.push_back(datagram(1000, (uint8_t)(round * 10 + i)));
            }
            sent.push_back(datagram(300, (uint8_t)(round * 10 + 5)));
            for (const Bytes& d : sent) {
                add(sender, &mode, addressA, d);
            }
            vm_libevent_udp_send_batch_flush(batch, nullptr);
            EXPECT_EQ(batch->count, 0u);
            if (c.failure == Calls::NONE && mode != VM_LIBEVENT_UDP_SEND_SEGMENTS) {
                GTEST_SKIP() << "this kernel refuses UDP segmentation on loopback";
            }
            EXPECT_EQ(drain(peerA), sent);
            EXPECT_EQ(mode, c.modeAfter);
            EXPECT_EQ(Calls::segmentedMessages > 0, c.segmented);
            EXPECT_EQ(Calls::sendmsgCalls, c.singleSends ? 6 : 0);
            if (round == 1) {
                // The socket's choice stands: nothing is tried twice.
                EXPECT_EQ(Calls::sendmmsgCalls, c.singleSends ? 0 : 1);
            }
        }
    }
}

// Datagrams to other peers or of other sizes break a run; each socket's
// datagrams keep their order; one that the kernel does not take is dropped
// alone.
TEST_F(UdpSendBatch, RunsFollowPeersSizesAndSocketsAndADroppedDatagramCostsOnlyItself)
{
    Calls::reset(Calls::NONE);
    uint8_t mode = VM_LIBEVENT_UDP_SEND_SEGMENTS;
    uint8_t otherMode = VM_LIBEVENT_UDP_SEND_SEGMENTS;
    const Bytes a1 = datagram(500, 1), a2 = datagram(500, 2), b1 = datagram(500, 3), a3 = datagram(600, 4),
                a4 = datagram(600, 5), big = datagram(1500, 6), o1 = datagram(100, 7);
    add(sender, &mode, addressA, a1);
    add(sender, &mode, addressA, a2);
    add(sender, &mode, addressB, b1);
    add(sender, &mode, addressA, a3);
    add(sender, &mode, addressA, a4);
    add(otherSender, &otherMode, addressA, o1);
    add(sender, &mode, addressA, big);  // larger than a segment: a message of its own
    vm_libevent_udp_send_batch_flush(batch, nullptr);
    std::vector<Bytes> atA = drain(peerA);
    std::vector<Bytes> atB = drain(peerB);
    EXPECT_EQ(atB, std::vector<Bytes>{b1});
    std::vector<Bytes> fromSender, fromOther;
    for (const Bytes& d : atA) {
        (d == o1 ? fromOther : fromSender).push_back(d);
    }
    EXPECT_EQ(fromSender, (std::vector<Bytes>{a1, a2, a3, a4, big}));
    EXPECT_EQ(fromOther, std::vector<Bytes>{o1});
    if (mode == VM_LIBEVENT_UDP_SEND_SEGMENTS) {
        EXPECT_EQ(Calls::segmentedMessages, 2);  // a1+a2 and a3+a4
    }

    Calls::reset(Calls::DROP_SECOND_MESSAGE);
    mode = VM_LIBEVENT_UDP_SEND_MMSG;
    const Bytes d1 = datagram(50, 10), d2 = datagram(60, 11), d3 = datagram(70, 12);
    add(sender, &mode, addressA, d1);
    add(sender, &mode, addressA, d2);
    add(sender, &mode, addressA, d3);
    vm_libevent_udp_send_batch_flush(batch, nullptr);
    EXPECT_EQ(drain(peerA), (std::vector<Bytes>{d1, d3}));
    EXPECT_EQ(mode, VM_LIBEVENT_UDP_SEND_MMSG);

    // A datagram larger than a slot is not held.
    Bytes huge(VM_LIBEVENT_UDP_SEND_SLOT + 1, 0);
    EXPECT_FALSE(vm_libevent_udp_send_batch_add(batch, sender, &mode, nullptr, 0, (const sockaddr*)&addressA,
                                                sizeof(addressA), huge.data(), huge.size()));
    EXPECT_EQ(batch->count, 0u);
}

// Once the kernel has no room for a socket's datagram, none of that
// socket's later ones is tried, also in a later run, so that none overtakes
// it: they all come back to their owners, the newest first. Other sockets'
// datagrams go out.
TEST_F(UdpSendBatch, WhatTheKernelHasNoRoomForComesBackTheNewestFirstAndNothingOvertakesIt)
{
    Calls::reset(Calls::FULL_AFTER_ONE);
    Calls::fullFd = sender;
    uint8_t mode = VM_LIBEVENT_UDP_SEND_MMSG;
    uint8_t otherMode = VM_LIBEVENT_UDP_SEND_MMSG;
    const Bytes s1 = datagram(100, 1), s2 = datagram(200, 2), o1 = datagram(300, 3), s3 = datagram(400, 4);
    int owner = 0, otherOwner = 0;
    struct Back {
        void* owner;
        uint8_t tag;
        Bytes bytes;
        bool operator==(const Back& b) const { return owner == b.owner && tag == b.tag && bytes == b.bytes; }
    };
    static std::vector<Back> back;
    back.clear();
    auto addTagged = [&](int fd, uint8_t* m, void* who, uint8_t tag, const Bytes& d) {
        ASSERT_TRUE(vm_libevent_udp_send_batch_add(batch, fd, m, who, tag, (const sockaddr*)&addressA,
                                                   sizeof(addressA), d.data(), d.size()));
    };
    addTagged(sender, &mode, &owner, 1, s1);
    addTagged(sender, &mode, &owner, 2, s2);
    addTagged(otherSender, &otherMode, &otherOwner, 3, o1);
    addTagged(sender, &mode, &owner, 4, s3);
    vm_libevent_udp_send_batch_flush(
        batch, [](void* who, uint8_t tag, const sockaddr*, socklen_t, const uint8_t* data, uint16_t length) {
            back.push_back({who, tag, Bytes(data, data + length)});
        });
    EXPECT_EQ(drain(peerA), (std::vector<Bytes>{s1, o1}));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0] == (Back{&owner, 4, s3})) << "the newest first";
    EXPECT_TRUE(back[1] == (Back{&owner, 2, s2}));
    EXPECT_EQ(Calls::sendmmsgCalls, 3) << "s3's run was not tried";
    EXPECT_EQ(batch->count, 0u);
}

}  // namespace
