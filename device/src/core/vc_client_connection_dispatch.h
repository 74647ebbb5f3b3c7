#pragma once
// Finds the client connection of a 0xF0 packet by its connection id, opens a
// connection for a handshake record from an unknown id, and refuses with a
// plaintext DTLS alert when no connection can be opened. It is the owner of
// the client connections it opens: their events go to the connection table.

#include "vc_client_connection.h"

#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_connections;
struct vc_udp_dispatch;
struct vc_coap_server;
struct vc_stream_manager;

#define VC_CLIENT_CONNECTION_DISPATCH_REFUSAL_SIZE 31

struct vc_client_connection_dispatch {
    struct vp_platform* pl;
    struct vc_connections* connections;
    struct vc_client_connection_context clients;  // handed to every client connection it opens
    struct vp_completion_event alertCompletion;
    // The refusal being sent; the armed alert completion says it is in use.
    uint8_t refusalPacket[VC_CLIENT_CONNECTION_DISPATCH_REFUSAL_SIZE];
    uint8_t initialised;
};

// The DTLS server and the two services are what the client connections use.
vc_error vc_client_connection_dispatch_init(struct vc_client_connection_dispatch* dispatch, struct vp_platform* pl,
                                            struct vc_connections* connections,
                                            struct vp_dtls_srv_context* dtlsServer, struct vc_coap_server* coapServer,
                                            struct vc_stream_manager* streamManager, struct vp_ref* ownerRef);
void vc_client_connection_dispatch_deinit(struct vc_client_connection_dispatch* dispatch);
void vc_client_connection_dispatch_handle_packet(struct vc_client_connection_dispatch* dispatch,
                                                 struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                                 uint8_t* buffer, uint16_t bufferSize);
bool vc_client_connection_dispatch_has_connection(struct vc_client_connection_dispatch* dispatch,
                                                  const uint8_t* packet);
void vc_client_connection_dispatch_close_connection(struct vc_client_connection_dispatch* dispatch,
                                                    struct vc_client_connection* clientConnection);
