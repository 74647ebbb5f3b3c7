#pragma once
// GET p2p/endpoints: the device's local endpoints and, when a STUN analysis
// succeeds, its outside endpoint, all with the port of its p2p socket.

#include "vc_coap_server.h"

struct vc_stun;

#define VC_STUN_COAP_MAX_LOCAL_ENDPOINTS 2

struct vc_stun_coap {
    struct vp_platform* pl;
    struct vc_coap_server* server;
    struct vc_stun* stun;
    struct vc_coap_server_resource* resource;
};

vc_error vc_stun_coap_init(struct vc_stun_coap* resource, struct vp_platform* pl, struct vc_coap_server* server,
                           struct vc_stun* stun);
void vc_stun_coap_deinit(struct vc_stun_coap* resource);
