#pragma once
// Platform modules over libevent: UDP and TCP sockets, DNS, local addresses,
// the clock and the mDNS sockets. The event base's callbacks run on the
// event-queue worker between its events, without the device lock; they only
// resolve completions, which post to the event queue.

#include <platform/vp_dns.h>
#include <platform/vp_event_queue.h>
#include <platform/vp_tcp.h>
#include <platform/vp_timestamp.h>
#include <platform/vp_udp.h>
#include <util/vu_llist.h>

#include <stdint.h>
#include <sys/socket.h>

struct event_base;
struct evdns_base;
struct velto_device_mutex;

// State shared by the UDP and TCP modules of one platform.
struct vm_libevent_udp_send_batch;

struct vm_libevent_shared {
    struct event_base* eventBase;
    struct velto_device_mutex* lock;  // guards the pending completion slots
    // Datagrams held during the worker's turns, made by the first one held,
    // and when the first of those it holds now was held (microseconds).
    struct vm_libevent_udp_send_batch* udpSendBatch;
    uint64_t heldSince;
    // How long a datagram may be held for those that follow it, in
    // microseconds; 0: VM_LIBEVENT_UDP_HOLD_US (tests set it).
    uint32_t holdUs;
    // When the worker last woke from a wait in which it slept, on the clock
    // of vm_libevent_now_us; only the worker uses it.
    uint64_t wokeAt;
    // UDP sockets with datagrams waiting for room; under the device lock.
    struct vu_llist backlogged;
};

// The first reference turns on libevent's pthread support and ignores SIGPIPE.
void vm_libevent_global_ref(void);
void vm_libevent_global_unref(void);

vc_error vm_libevent_init(struct vm_libevent_shared* shared, struct event_base* eventBase);
void vm_libevent_deinit(struct vm_libevent_shared* shared);

// Empties a pending completion slot under the shared lock; returns what it held.
struct vp_completion_event* vm_libevent_take_completion(struct vm_libevent_shared* shared,
                                                       struct vp_completion_event** slot);
// Fills an empty completion slot under the shared lock; false, with the
// completion resolved as VC_EC_OPERATION_IN_PROGRESS, when it holds one.
bool vm_libevent_put_completion(struct vm_libevent_shared* shared, struct vp_completion_event** slot,
                                struct vp_completion_event* completion);
// An event callback's half: notes under the shared lock that the socket is
// ready (`*ready`, guarded by that lock) and completes the wait in `slot`,
// if any, with VC_EC_OK.
void vm_libevent_mark_ready(struct vm_libevent_shared* shared, bool* ready, struct vp_completion_event** slot);

// The socket address of an IPv6 or IPv4 address and port; returns its length.
socklen_t vm_libevent_to_sockaddr(const struct vp_ip_address* ip, uint16_t port, struct sockaddr_storage* address);
// The address of an AF_INET6 socket address, else of an AF_INET one; returns
// its port.
uint16_t vm_libevent_from_sockaddr(const struct sockaddr* address, struct vp_ip_address* ip);

void vm_libevent_udp_get_impl(struct vp_udp* module, struct vm_libevent_shared* shared);
// The event-queue worker's turn: the datagrams that the core sends during it
// may be held for a while, to go out together (vm_libevent_udp_send.h), and
// at its start the sockets that became writable send what waited for room.
// `data` is the shared state.
void vm_libevent_udp_turn_begin(void* data);
void vm_libevent_udp_turn_end(void* data, bool more);
void vm_libevent_tcp_get_impl(struct vp_tcp* module, struct vm_libevent_shared* shared);
void vm_libevent_timestamp_get_impl(struct vp_timestamp* module);
// The clock of that module.
uint32_t vm_libevent_now_ms(void);
// The same clock in microseconds, not wrapped.
uint64_t vm_libevent_now_us(void);
void vm_libevent_local_ip_get_impl(struct vp_local_ip* module);
void vm_libevent_mdns_udp_bind_get_impl(struct vp_mdns_udp_bind* module, struct vm_libevent_shared* shared);

struct vm_libevent_dns {
    uint8_t stopped;  // guarded by the device lock
    struct evdns_base* dnsBase;
    struct event_base* eventBase;
    struct vu_llist lookups;
    struct velto_device_mutex* deviceLock;
    struct velto_device_mutex* lookupLock;
    struct vp_event_queue eq;
};

vc_error vm_libevent_dns_init(struct vm_libevent_dns* dns, struct event_base* eventBase,
                              struct velto_device_mutex* deviceLock, struct vp_event_queue* eq);
void vm_libevent_dns_stop(struct vm_libevent_dns* dns);
void vm_libevent_dns_deinit(struct vm_libevent_dns* dns);
void vm_libevent_dns_get_impl(struct vp_dns* module, struct vm_libevent_dns* dns);
