#pragma once
// The STUN analysis of the device over its sockets: the engine's requests go
// out on the p2p socket (primary) or the secondary socket, its waits run on
// an event-queue timer, and answers are taken only from the servers asked.
// Several requesters share one analysis.

#include <platform/vp_platform.h>
#include <stun/velto_stun_client.h>
#include <util/vu_llist.h>

#include <stdint.h>

struct vc_udp_dispatch;
struct velto_common_log;

#define VC_STUN_MAX_SERVERS 10
#define VC_STUN_MAX_ADDRESSES_PER_FAMILY 4
#define VC_STUN_SEND_BUFFER_SIZE 512

enum vc_stun_state {
    VC_STUN_STATE_IDLE = 0,
    VC_STUN_STATE_RESOLVING = 1,
    VC_STUN_STATE_RUNNING = 2,
    VC_STUN_STATE_DONE = 3,
    VC_STUN_STATE_STOPPED = 4,
};

typedef void (*vc_stun_callback)(vc_error ec, const struct velto_stun_result* result, void* userData);

// One analysis request, embedded in its requester's record.
struct vc_stun_waiter {
    struct vu_llist_node node;
    vc_stun_callback cb;
    void* userData;
};

struct vc_stun {
    uint8_t initialised;
    struct vp_platform* pl;
    struct vc_udp_dispatch* primary;
    struct vc_udp_dispatch* secondary;
    struct velto_stun engine;
    struct velto_stun_module module;
    struct vu_llist waiters;
    uint32_t state;  // vc_stun_state
    vc_error error;
    const struct velto_stun_result* result;
    char* host;
    uint16_t port;
    struct velto_stun_endpoint servers[VC_STUN_MAX_SERVERS];
    uint8_t serverCount;
    struct vp_event* timer;
    struct vp_communication_buffer* sendBuffer;
    struct vp_udp_endpoint sendDestination;
    struct vp_completion_event sendCompletion;
    struct vp_ip_address resolvedV4[VC_STUN_MAX_ADDRESSES_PER_FAMILY];
    struct vp_ip_address resolvedV6[VC_STUN_MAX_ADDRESSES_PER_FAMILY];
    size_t resolvedV4Count;
    size_t resolvedV6Count;
    vc_error resolveV4Error;
    struct vp_completion_event resolveCompletion;
};

vc_error vc_stun_init(struct vc_stun* stun, struct vp_platform* pl, const struct velto_common_log* logger,
                      struct vp_ref* ownerRef);
void vc_stun_deinit(struct vc_stun* stun);
// Ends the running analysis for good: every waiter gets VC_EC_ABORTED.
void vc_stun_stop(struct vc_stun* stun);
void vc_stun_set_sockets(struct vc_stun* stun, struct vc_udp_dispatch* primary, struct vc_udp_dispatch* secondary);
void vc_stun_clear_sockets(struct vc_stun* stun);
// The STUN server named by the attach service.
void vc_stun_set_host(struct vc_stun* stun, const char* host, uint16_t port);
// VC_EC_OK when the waiter will be called with the analysis' outcome;
// VC_EC_ABORTED after stop, VC_EC_INVALID_STATE without a host (not called then).
vc_error vc_stun_start_analysis(struct vc_stun* stun, struct vc_stun_waiter* waiter, vc_stun_callback cb,
                                void* userData);
// A STUN datagram from one of the dispatchers.
void vc_stun_handle_packet(struct vc_stun* stun, const struct vp_udp_endpoint* source, const uint8_t* data,
                           uint16_t length);
uint16_t vc_stun_get_local_port(struct vc_stun* stun);
