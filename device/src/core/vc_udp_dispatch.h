#pragma once
// One dispatcher per UDP socket of the device: it receives the datagrams that
// are queued, a bounded batch per wake-up, and hands each by its first byte
// to the consumer set for that range.

#include <platform/vp_platform.h>

#include <stdint.h>

struct vc_udp_dispatch;

// A consumer of one range of first bytes, set by the owner that wires the
// sockets; a range whose consumer is not set is not dispatched.
typedef void (*vc_udp_dispatch_packet_handler)(void* consumer, struct vc_udp_dispatch* dispatcher,
                                               const struct vp_udp_endpoint* ep, uint8_t* buffer, uint16_t bufferSize);

struct vc_udp_dispatch_consumer {
    vc_udp_dispatch_packet_handler handler;
    void* data;
};

typedef void (*vc_udp_dispatch_owner_callback)(uint32_t event, void* userData);

struct vc_udp_dispatch {
    struct vp_platform* pl;
    struct vp_udp_socket* sock;
    struct vc_udp_dispatch_consumer cliConn;     // first byte 0xF0
    struct vc_udp_dispatch_consumer attacher;    // first bytes 20 to 64
    struct vc_udp_dispatch_consumer stun;        // first bytes 0 and 1
    struct vc_udp_dispatch_consumer rendezvous;  // first byte 0xF1
    struct vp_completion_event recvCompletion;
    vc_udp_dispatch_owner_callback ownerCallback;
    void* ownerUserData;
    uint32_t receiveErrors;  // unexpected receive failures in a row
    uint8_t initialised;
};

vc_error vc_udp_dispatch_init(struct vc_udp_dispatch* dispatcher, struct vp_platform* pl,
                              vc_udp_dispatch_owner_callback ownerCallback, void* ownerUserData, struct vp_ref* ownerRef);
void vc_udp_dispatch_deinit(struct vc_udp_dispatch* dispatcher);
void vc_udp_dispatch_async_bind_port(struct vc_udp_dispatch* dispatcher, uint16_t port,
                                     struct vp_completion_event* completion);
void vc_udp_dispatch_start_recv(struct vc_udp_dispatch* dispatcher);
void vc_udp_dispatch_async_send_to(struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                   uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion);
void vc_udp_dispatch_abort(struct vc_udp_dispatch* dispatcher);
uint16_t vc_udp_dispatch_get_local_port(struct vc_udp_dispatch* dispatcher);

void vc_udp_dispatch_set_client_connection_dispatch(struct vc_udp_dispatch* dispatcher,
                                                    vc_udp_dispatch_packet_handler handler, void* cliConn);
void vc_udp_dispatch_set_attacher(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler,
                                  void* attacher);
void vc_udp_dispatch_clear_attacher(struct vc_udp_dispatch* dispatcher);
void vc_udp_dispatch_set_stun(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler, void* stun);
void vc_udp_dispatch_set_rendezvous(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler,
                                    void* rendezvous);

// Datagrams received per wake-up at most.
#define VC_UDP_DISPATCH_BATCH 32

// Received datagrams that give up after this many unexpected failures in a row.
#define VC_UDP_DISPATCH_MAX_RECEIVE_ERRORS 16
