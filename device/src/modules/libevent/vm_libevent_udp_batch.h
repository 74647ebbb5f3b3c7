#pragma once
// The datagrams one recvmmsg reads ahead from a UDP socket of the module, for
// its next reads to hand out one at a time. One batch serves all sockets of a
// platform; it is used under the device lock, like every read.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// Datagrams one system call takes at most: the core's dispatcher reads as many
// per wake-up.
#define VM_LIBEVENT_UDP_BATCH 32u
// Largest buffer read through a batch (2048-byte tunnel datagrams and the byte
// that shows truncation); larger buffers read one datagram per system call.
#define VM_LIBEVENT_UDP_BATCH_SLOT_MAX 2049u

struct vm_libevent_udp_socket;

struct vm_libevent_udp_batch {
    const struct vm_libevent_udp_socket* owner;  // whose datagrams it holds
    unsigned count;                              // datagrams received into it
    unsigned next;                               // the next one to hand out
    struct mmsghdr messages[VM_LIBEVENT_UDP_BATCH];
    struct iovec iov[VM_LIBEVENT_UDP_BATCH];
    struct sockaddr_storage addresses[VM_LIBEVENT_UDP_BATCH];
    // VM_LIBEVENT_UDP_BATCH slots of VM_LIBEVENT_UDP_BATCH_SLOT_MAX bytes follow.
};

// NULL when there is no memory.
struct vm_libevent_udp_batch* vm_libevent_udp_batch_new(void);
void vm_libevent_udp_batch_free(struct vm_libevent_udp_batch* batch);

// Fills the batch from the socket for its owner; the number of datagrams, or
// -1 with errno set.
int vm_libevent_udp_batch_fill(struct vm_libevent_udp_batch* batch, const struct vm_libevent_udp_socket* owner,
                               int fd);
// The next datagram: its bytes, length, source and whether it was cut short.
const uint8_t* vm_libevent_udp_batch_take(struct vm_libevent_udp_batch* batch, size_t* length,
                                          const struct sockaddr_storage** source, bool* truncated);
