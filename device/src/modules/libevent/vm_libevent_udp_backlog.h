#pragma once
// The datagrams a UDP socket of the module has taken for a sender with a
// completion and that the kernel had no room for: kept in order, each with
// its destination, until the socket is writable again. Bounded in datagrams
// and in bytes, so that a socket that stays full holds a fixed amount of
// memory. Used under the device lock.

#include <util/vu_byte_queue.h>

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

struct vp_completion_event;

// Room for every datagram one turn's batch holds (VM_LIBEVENT_UDP_SEND_BATCH)
// and as many more again from senders that wait for their completion.
#define VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS 64u
#define VM_LIBEVENT_UDP_BACKLOG_BYTES (256u * 1024u)

// What the backlog keeps with each datagram.
struct vm_libevent_udp_waiting {
    // Resolved once the kernel took the datagram; NULL when its sender was
    // told already (a datagram held for the turn's batch).
    struct vp_completion_event* completion;
    struct sockaddr_storage address;
    socklen_t addressLength;
};

void vm_libevent_udp_backlog_init(struct vu_byte_queue* backlog);
// Copies the datagram in, behind the others or, with `front`, ahead of them;
// false (nothing kept) when the bounds or the memory do not allow it.
bool vm_libevent_udp_backlog_push(struct vu_byte_queue* backlog, bool front, const struct sockaddr* address,
                                  socklen_t addressLength, const uint8_t* data, uint16_t length,
                                  struct vp_completion_event* completion);
// The datagram at the head (the backlog must not be empty).
struct vm_libevent_udp_waiting* vm_libevent_udp_backlog_head(struct vu_byte_queue* backlog, const uint8_t** data,
                                                             uint16_t* length);
