#pragma once
// POST p2p/rendezvous: the client names its candidate endpoints and the
// device sends a rendezvous packet (type 3) from its p2p socket to each, which
// opens the device's NAT toward them.

#include "vc_coap_server.h"

struct vc_rendezvous;

struct vc_rendezvous_coap {
    struct vc_coap_server* server;
    struct vc_rendezvous* rendezvous;
    struct vc_coap_server_resource* resource;
};

vc_error vc_rendezvous_coap_init(struct vc_rendezvous_coap* resource, struct vc_coap_server* server,
                                 struct vc_rendezvous* rendezvous);
void vc_rendezvous_coap_deinit(struct vc_rendezvous_coap* resource);
