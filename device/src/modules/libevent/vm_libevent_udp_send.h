#pragma once
// The sending side of the module's UDP sockets.
//
// Sends on the core's sockets (those bound with async_bind_port) follow the
// next hop's wake-ups, as a relay's do. A datagram goes out at once when its
// socket has sent nothing for about as long as a sleeping receiver takes to
// wake: the receiver is then asleep, or done with what it got, and this
// datagram wakes it. What the socket sends within that time is held in the
// module's send batch while the receiver wakes, and goes out together, in
// one system call, when the worker's turn ends with no event ready, when the
// first datagram held has waited that long, or when the batch fills up. So
// the first of a burst is on its way at once, the rest reaches the receiver
// by the time it reads, and no datagram waits longer than a wake-up. Only
// sends on the event-queue worker during its turn are held, try-sends only
// for a sender that takes refused ones back; sends from other threads, and
// those of the mDNS sockets, go out at once.
//
// Nothing the kernel has no room for is lost while it can be kept: a
// try-send's datagram stays with its sender (VC_EC_AGAIN now, or given back
// from the batch), and a send with a completion waits in the socket's
// backlog, in order, until a write event says the socket has room; the next
// turn's start sends it. Only a full backlog drops, and says so.

#include "vm_libevent_udp_socket.h"

// About as long as a receiver asleep on another processor takes to wake on
// a slow machine (a ping-pong of two wake-ups there takes about 90 us).
// What follows the first datagram within it still reaches the receiver by
// the time it reads; a datagram held longer would reach it after it found
// the first alone, and make it wake once more.
#define VM_LIBEVENT_UDP_HOLD_US 40u

// At the abort: what the socket holds in the batch goes out, nothing is
// given back any more, and what waits in its backlog completes with
// VC_EC_ABORTED. Its write events end.
void vm_libevent_udp_send_stop(struct vm_libevent_udp_socket* s);
// At the destroy, after the stop.
void vm_libevent_udp_send_free(struct vm_libevent_udp_socket* s);

void vm_libevent_udp_async_send_to(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                                   const uint8_t* buffer, uint16_t bufferSize,
                                   struct vp_completion_event* completion);
vc_error vm_libevent_udp_try_send_to(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                                     const uint8_t* buffer, uint16_t bufferSize);
void vm_libevent_udp_async_send_wait(struct vp_udp_socket* sock, struct vp_completion_event* completion);
void vm_libevent_udp_set_give_back(struct vp_udp_socket* sock, vp_udp_give_back_handler handler, void* owner);
