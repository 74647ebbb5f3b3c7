#pragma once
// The datagrams that the UDP sockets of the module send during one turn of
// the event-queue worker, held until the turn ends and then sent together:
// each socket's datagrams with one sendmmsg, in which a run of equal-size
// datagrams to one peer travels as one UDP_SEGMENT message that the kernel
// splits (velto_udp_batch_plan lays the messages out; the batch only carries
// its plan out). Where the kernel
// refuses segmentation the socket falls back to plain sendmmsg, where
// sendmmsg is missing to one sendmsg per datagram; each socket keeps the
// choice it was pushed to. Used under the device lock.

#include <udp_batch/velto_udp_batch_plan.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// Datagrams one batch holds; a full batch is sent before the next is added.
#define VM_LIBEVENT_UDP_SEND_BATCH 32u
// Largest datagram a batch holds; larger ones are sent alone.
#define VM_LIBEVENT_UDP_SEND_SLOT 2048u

// How a socket sends a batch; it only ever moves down the list.
enum vm_libevent_udp_send_mode {
    VM_LIBEVENT_UDP_SEND_SEGMENTS = 0,  // sendmmsg, with UDP_SEGMENT for runs
    VM_LIBEVENT_UDP_SEND_MMSG = 1,      // sendmmsg, a message per datagram
    VM_LIBEVENT_UDP_SEND_SINGLE = 2,    // sendmsg per datagram
};

// The system calls of a flush; tests put failing ones in.
struct vm_libevent_udp_send_calls {
    int (*sendmmsg)(int fd, struct mmsghdr* messages, unsigned int count, int flags);
    ssize_t (*sendmsg)(int fd, const struct msghdr* message, int flags);
};

struct vm_libevent_udp_send_entry {
    int fd;
    uint8_t* mode;  // the socket's vm_libevent_udp_send_mode
    uint8_t* refused;  // set when the kernel had no room for it; NULL to not know
    struct sockaddr_storage address;
    socklen_t addressLength;
    uint16_t length;
};

struct vm_libevent_udp_send_batch {
    struct vm_libevent_udp_send_calls calls;
    unsigned count;
    struct vm_libevent_udp_send_entry entries[VM_LIBEVENT_UDP_SEND_BATCH];
    // A flush's datagrams as the plan sees them, its plan (the entries each
    // message carries) and the messages laid out from it.
    struct velto_udp_batch_datagram datagrams[VM_LIBEVENT_UDP_SEND_BATCH];
    struct velto_udp_batch_message plan[VM_LIBEVENT_UDP_SEND_BATCH];
    struct mmsghdr messages[VM_LIBEVENT_UDP_SEND_BATCH];
    struct iovec iov[VM_LIBEVENT_UDP_SEND_BATCH];
    union {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } control[VM_LIBEVENT_UDP_SEND_BATCH];
    // VM_LIBEVENT_UDP_SEND_BATCH slots of VM_LIBEVENT_UDP_SEND_SLOT bytes follow.
};

// NULL when there is no memory. Sends with the system's calls.
struct vm_libevent_udp_send_batch* vm_libevent_udp_send_batch_new(void);
void vm_libevent_udp_send_batch_free(struct vm_libevent_udp_send_batch* batch);
bool vm_libevent_udp_send_batch_full(const struct vm_libevent_udp_send_batch* batch);
// Whether a failed send's errno says the kernel had no room for the datagram.
bool vm_libevent_udp_no_room(int e);
// Copies the datagram in; false (nothing held) when it is larger than a
// slot or the batch is full. `refused` (may be NULL) is set to 1 when the
// flush finds no room for one of the socket's datagrams.
bool vm_libevent_udp_send_batch_add(struct vm_libevent_udp_send_batch* batch, int fd, uint8_t* mode,
                                    uint8_t* refused, const struct sockaddr* address, socklen_t addressLength,
                                    const uint8_t* data, size_t length);
// Sends what the batch holds, in order for each socket, and empties it. A
// datagram the kernel does not take is dropped and counted (util/vu_drops.h),
// as a single send would drop it; the protocols above retransmit.
void vm_libevent_udp_send_batch_flush(struct vm_libevent_udp_send_batch* batch);
