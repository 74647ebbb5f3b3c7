#pragma once
// The platform record through which the device core reaches the operating
// system. It stands at the front of the device context.

#include "vc_error.h"
#include "vp_authorization.h"
#include "vp_communication_buffer.h"
#include "vp_completion_event.h"
#include "vp_dns.h"
#include "vp_dtls.h"
#include "vp_event_queue.h"
#include "vp_ref.h"
#include "vp_spake2.h"
#include "vp_tcp.h"
#include "vp_timestamp.h"
#include "vp_types.h"
#include "vp_udp.h"

struct vp_platform;

// Fills the buffer with random bytes; VC_EC_OK or VC_EC_UNKNOWN.
typedef vc_error (*vp_random_function)(struct vp_platform* pl, uint8_t* buffer, size_t bufferSize);

struct vp_platform {
    struct vp_lifetime lifetime;
    struct vp_timestamp timestamp;
    struct vp_event_queue eq;
    struct vp_udp udp;
    struct vp_dns dns;
    struct vp_tcp tcp;
    struct vp_local_ip localIp;
    struct vp_mdns mdns;
    vp_random_function random;
    void* randomData;
    struct vp_communication_buffer_functions buf;
    struct vp_dtls_cli dtlsCli;
    struct vp_dtls_srv dtlsSrv;
    struct vp_authorization authorization;
    struct vp_spake2 spake2;
};

vc_error vp_platform_random(struct vp_platform* pl, uint8_t* buffer, size_t bufferSize);

struct vp_communication_buffer* vp_communication_buffer_new(struct vp_platform* pl);
void vp_communication_buffer_free(struct vp_platform* pl, struct vp_communication_buffer* buffer);
uint8_t* vp_communication_buffer_start(struct vp_platform* pl, struct vp_communication_buffer* buffer);
uint16_t vp_communication_buffer_size(struct vp_platform* pl, struct vp_communication_buffer* buffer);
