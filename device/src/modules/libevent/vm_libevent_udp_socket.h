#pragma once
// The record of a UDP socket of the module, shared by its receiving side
// (vm_libevent_udp.cpp) and its sending side (vm_libevent_udp_send.h).

#include "vm_libevent.h"
#include "vm_libevent_udp_backlog.h"

#include <platform/vp_udp.h>

#include <event2/util.h>

#include <stdbool.h>
#include <stdint.h>

struct event;
struct vm_libevent_link_cache;
struct vm_libevent_udp_batch;

struct vm_libevent_udp_socket {
    struct vp_completion_event* recvCompletion;  // guarded by the shared lock
    bool readable;                               // guarded by the shared lock
    int type;                                    // 0 IPv4, 1 IPv6
    evutil_socket_t sock;
    struct vm_libevent_shared* shared;
    bool aborted;
    bool emptied;  // its last batch came back short
    struct event* readEvent;
    // An mDNS socket records the interface each datagram arrived on (0 when
    // unknown) and keeps the interface addresses it checks sources against.
    struct vm_libevent_link_cache* link;
    unsigned arrivalInterface;
    struct vm_libevent_udp_batch* batch;  // datagrams read ahead, or NULL

    // Sending.
    bool batched;      // its sends in the worker's turn may be held
    uint8_t sendMode;  // vm_libevent_udp_send_mode, lowered by refusals
    unsigned held;     // its datagrams in the turn's batch
    uint64_t sentAt;   // microseconds: when it last handed datagrams to the kernel
    // A try-send that found no room, here or in the batch, makes the next
    // ones answer "again" at once until the next send wait.
    uint8_t sendRefused;
    // Held datagrams the kernel had no room for, so far: a send that sees it
    // change while it flushes the batch goes behind them, even when their
    // sender's send wait has cleared sendRefused meanwhile.
    unsigned refusals;
    vp_udp_give_back_handler giveBack;  // NULL: try-sends are not held
    void* giveBackOwner;
    // Sends with a completion that the kernel had no room for, and the node
    // that links the socket into the shared state's backlogged sockets while
    // there are any.
    struct vu_byte_queue backlog;
    struct vu_llist_node backlogNode;
    bool writable;  // guarded by the shared lock: the write event fired since the backlog was tried
    struct event* writeEvent;                        // one-shot, made at the bind
    struct vp_completion_event* sendWaitCompletion;  // guarded by the shared lock
};
