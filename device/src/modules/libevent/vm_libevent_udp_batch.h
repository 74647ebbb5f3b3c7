#pragma once
// The datagrams one recvmmsg reads ahead from a UDP socket of the module, for
// its next reads to hand out one at a time. With UDP_GRO on the socket, the
// kernel may hand over a train of datagrams from one sender as one message;
// the control message gives their size and the batch splits them again.
// Each socket of the core has one, used under the device lock like every read.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// Messages one system call takes at most.
#define VM_LIBEVENT_UDP_BATCH 16u
// The room of a message: a coalesced train is at most 64 KiB.
#define VM_LIBEVENT_UDP_BATCH_SLOT_MAX 65536u

struct vm_libevent_udp_batch {
    unsigned count;  // messages received into it
    unsigned next;   // the message being handed out
    size_t offset;   // where its next datagram starts
    uint16_t segment[VM_LIBEVENT_UDP_BATCH];  // coalesced datagrams' size, 0 for one datagram
    struct mmsghdr messages[VM_LIBEVENT_UDP_BATCH];
    struct iovec iov[VM_LIBEVENT_UDP_BATCH];
    struct sockaddr_storage addresses[VM_LIBEVENT_UDP_BATCH];
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control[VM_LIBEVENT_UDP_BATCH];
    // VM_LIBEVENT_UDP_BATCH slots of VM_LIBEVENT_UDP_BATCH_SLOT_MAX bytes follow.
};

// NULL when there is no memory.
struct vm_libevent_udp_batch* vm_libevent_udp_batch_new(void);
void vm_libevent_udp_batch_free(struct vm_libevent_udp_batch* batch);
// Turns on UDP_GRO for the socket; false when the kernel does not have it.
bool vm_libevent_udp_batch_enable_gro(int fd);

// Fills the batch from the socket; the number of messages, or -1 with errno set.
int vm_libevent_udp_batch_fill(struct vm_libevent_udp_batch* batch, int fd);
bool vm_libevent_udp_batch_pending(const struct vm_libevent_udp_batch* batch);
// Drops what the batch holds.
void vm_libevent_udp_batch_clear(struct vm_libevent_udp_batch* batch);
// The next datagram (the batch must be pending): its bytes, length, source
// and whether the kernel cut it short.
const uint8_t* vm_libevent_udp_batch_take(struct vm_libevent_udp_batch* batch, size_t* length,
                                          const struct sockaddr_storage** source, bool* truncated);
