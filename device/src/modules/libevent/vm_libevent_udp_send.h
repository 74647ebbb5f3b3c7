#pragma once
// The sending side of the module's UDP sockets.
//
// Sends on the core's sockets (those bound with async_bind_port) follow the
// next hop's wake-ups, as a relay's do. A datagram goes out at once when its
// socket has sent nothing for about as long as a sleeping receiver takes to
// wake, and the worker has slept since it last sent: the receiver is then
// asleep, or done with what it got, and this datagram wakes it. What the
// socket sends within that time, or while the worker has been busy without
// a sleep (the path then waits for the worker, not for the receiver), is
// held in the module's send batch, and goes out together, in one system
// call, when the worker's turn ends with no event ready, when the first
// datagram held has waited that long, or when the batch fills up. So the
// first of a burst is on its way at once, the rest reaches the receiver by
// the time it reads, and no datagram waits longer than a wake-up; only a
// worker busy for long, the slowest stage of the path, holds what it sends
// until it runs out of events or the batch is full. Only sends on the
// event-queue worker during its turn are held, try-sends only for a sender
// that takes refused ones back; sends from other threads, and those of the
// mDNS sockets, go out at once.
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

// A worker busy without a sleep for this many hold times has more coming in
// than it gets through, and its receivers wait for it whatever it holds: the
// time limit then gives way, and what it sends goes out when it runs out of
// events or the batch is full, in as few system calls as it can.
#define VM_LIBEVENT_UDP_BUSY_HOLDS 12u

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
