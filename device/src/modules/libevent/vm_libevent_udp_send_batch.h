#pragma once
// The datagrams that the UDP sockets of the module hold during the turns of
// the event-queue worker, sent together when the batch is flushed: each
// socket's datagrams with one sendmmsg, in which a run of equal-size
// datagrams to one peer travels as one UDP_SEGMENT message that the kernel
// splits (velto_udp_batch_plan lays the messages out; the batch only carries
// its plan out). Where the kernel refuses segmentation the socket falls back
// to plain sendmmsg, where sendmmsg is missing to one sendmsg per datagram;
// each socket keeps the choice it was pushed to. Used under the device lock.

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

// A datagram the kernel had no room for, handed back to whoever added it.
typedef void (*vm_libevent_udp_send_refused)(void* owner, uint8_t tag, const struct sockaddr* address,
                                             socklen_t addressLength, const uint8_t* data, uint16_t length);

struct vm_libevent_udp_send_entry {
    int fd;
    uint8_t* mode;  // the socket's vm_libevent_udp_send_mode
    void* owner;    // given back with a refused datagram
    uint8_t tag;
    struct sockaddr_storage address;
    socklen_t addressLength;
    uint16_t length;
};

struct vm_libevent_udp_send_batch {
    struct vm_libevent_udp_send_calls calls;
    uint8_t flushing;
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
// slot, the batch is full or it is being flushed. `owner` and `tag` come
// back with it should the kernel have no room for it.
bool vm_libevent_udp_send_batch_add(struct vm_libevent_udp_send_batch* batch, int fd, uint8_t* mode, void* owner,
                                    uint8_t tag, const struct sockaddr* address, socklen_t addressLength,
                                    const uint8_t* data, size_t length);
// Sends what the batch holds, in order for each socket, and empties it.
// Once the kernel has no room for a datagram of a socket, none of that
// socket's later ones is tried, so that none overtakes it: all of them go to
// `refused`, after every socket's sends, the newest first (NULL: they are
// dropped and counted). A datagram the kernel refuses for another reason is
// dropped and counted (util/vu_drops.h), as a datagram lost on the wire
// would be. A flush asked for during a flush does nothing.
void vm_libevent_udp_send_batch_flush(struct vm_libevent_udp_send_batch* batch, vm_libevent_udp_send_refused refused);
