#pragma once
// One UDP tunnel flow: a client connection's datagram port joined to a UDP
// socket of the device toward one service. Payloads from the client are
// reassembled and queued toward the service; datagrams from the service go
// back whole or in fragments. A flow ends when the client deletes it, when it
// stays idle, when its connection closes, when its socket fails, or when the
// module is torn down.

#include "vm_udp_tunnel.h"
#include "vm_udp_tunnel_connections.h"
#include "vm_udp_tunnel_sender.h"

#include <core/vc_coap_server.h>
#include <core/vc_datagram.h>
#include <platform/vp_platform.h>
#include <udp_tunnel/vm_udp_tunnel_reassembly.h>
#include <util/vu_byte_queue.h>

#include <stdint.h>

// Payloads the service's socket had no room for, kept in order until it is
// writable again: as many as one turn of the platform may hold for the
// socket and give back, and at most so many bytes (but always one payload).
// What the socket takes is sent at once and never counts here.
#define VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT 32
#define VM_UDP_TUNNEL_FLOW_QUEUE_BYTES 65536
// As many as one receive system call of the platform takes, so that a wake-up
// leaves none of them behind.
#define VM_UDP_TUNNEL_FLOW_READS_PER_WAKE 32

enum vm_udp_tunnel_flow_state {
    VM_UDP_TUNNEL_FLOW_CREATING = 0,
    VM_UDP_TUNNEL_FLOW_OPEN = 1,
    VM_UDP_TUNNEL_FLOW_CLOSED = 2,
};

struct vm_udp_tunnel_flow {
    struct vu_llist_node node;  // in the module's flows
    struct vm_udp_tunnels* module;
    struct vp_platform* pl;
    uint8_t state;
    struct vm_udp_tunnel_service* service;
    char* serviceType;  // kept for the per-type count
    struct vm_udp_tunnel_connection* connectionRecord;
    struct vc_client_connection* clientConnection;
    uint64_t connectionRef;
    struct vc_datagram_receiver receiver;  // its port is the flow's datagram port
    struct vp_udp_socket* sock;
    struct vp_udp_endpoint serviceEndpoint;
    struct vc_coap_server_request* pendingRequest;  // the creation request until answered
    struct vp_completion_event bindCompletion;
    struct vp_completion_event recvCompletion;
    // The wait for the socket to be writable or, on a platform without
    // try-sends, the send of the queue's head.
    struct vp_completion_event sendCompletion;
    uint8_t sendWaiting;
    uint8_t sendsWithCompletion;  // the platform has no try-sends
    uint32_t largest;  // the flow's largest datagram: the request, at most the module's setting
    struct vu_byte_queue queue;  // toward the service
    struct vm_udp_tunnel_reassembly reassembly;
    struct vm_udp_tunnel_sender sender;
    // Reading from the service stops while the connection has no send slot
    // for what it would read; the socket keeps the datagrams meanwhile.
    struct vc_datagram_waiter slotWaiter;
    struct vp_event* resumeEvent;
    uint8_t readsWaiting;
    uint32_t requestedMaxDatagramSize;
    // Copied from the module at creation; later settings apply to new flows.
    uint32_t maxDatagramSize;
    uint32_t fragmentThreshold;
    uint32_t idleTimeout;
    uint32_t lastActivity;
    struct vp_event* idleTimer;
    uint32_t timerDue;   // the deadline the timer is armed for
    uint8_t timerArmed;
    struct vp_ref ref;
};

// Starts a flow for the connection; 0 leaves the answer to the CoAP request
// to the flow, an error leaves it to the caller.
vc_error vm_udp_tunnel_create_flow(struct vm_udp_tunnels* module, struct vm_udp_tunnel_service* service,
                                   uint64_t connectionRef, uint32_t requestedSize,
                                   struct vc_coap_server_request* request);
void vm_udp_tunnel_flow_close(struct vm_udp_tunnel_flow* flow, const char* reason);
// The CoAP answer of a flow that could not be made: 4.29 for limits and
// socket problems, 5.00 otherwise.
uint16_t vm_udp_tunnel_flow_error_code(vc_error ec);
