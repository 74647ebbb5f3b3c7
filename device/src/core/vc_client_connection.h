#pragma once
// The device end of one client's DTLS connection: framing with the 16-byte
// connection header, the active and candidate channels, routing of decrypted
// records to the services, keep-alive and the connection events. What is
// above a connection (the connection table, the dispatch that opens it) is
// reached only through the handlers of its context.

#include "vc_datagram.h"
#include "vc_keep_alive.h"

#include <platform/vp_platform.h>

#include <stdint.h>

struct vc_client_connection;
struct vc_connection;
struct vc_udp_dispatch;
struct vc_coap_server;
struct vc_stream_manager;

#define VC_CLIENT_CONNECTION_HEADER_SIZE 16

// What every client connection of a device shares, set up once by their
// owner: the DTLS server, the services that records are routed to, and the
// owner's handlers of the connection events and of the end of a connection.
struct vc_client_connection_context {
    struct vp_platform* pl;
    struct vp_dtls_srv_context* dtlsServer;
    struct vc_coap_server* coapServer;
    struct vc_stream_manager* streamManager;
    // A connection event (enum vc_connection_event) of the connection.
    void (*event)(struct vc_client_connection* cc, uint32_t event, void* ownerData);
    // The connection is torn down; its record goes once its references drop.
    void (*closed)(struct vc_client_connection* cc, void* ownerData);
    void* ownerData;
};

struct vc_client_connection_channel {
    struct vc_udp_dispatch* udpDispatch;
    struct vp_udp_endpoint ep;
    uint8_t channelId;
};

struct vc_client_connection {
    struct vp_platform* pl;
    struct vp_dtls_srv_connection* dtls;
    const struct vc_client_connection_context* context;
    uint8_t header[VC_CLIENT_CONNECTION_HEADER_SIZE];
    struct vc_client_connection_channel currentChannel;
    struct vc_client_connection_channel alternativeChannel;
    struct vc_client_connection_channel lastChannel;  // source of the datagram being fed in
    uint8_t feeding;
    uint8_t opened;  // the handshake has completed
    uint64_t maxSequence;
    struct vc_connection* connection;  // its entry in the connection table, opaque here
    struct vc_keep_alive keepAlive;
    struct vp_dtls_send_context keepAliveSendCtx;
    struct vc_datagram datagram;
    struct vp_ref ref;
};

vc_error vc_client_connection_init(struct vc_client_connection* cc,
                                   const struct vc_client_connection_context* context,
                                   struct vc_connection* connection, struct vc_udp_dispatch* dispatcher,
                                   const struct vp_udp_endpoint* ep, const uint8_t* buffer, uint16_t bufferSize);
void vc_client_connection_handle_first_packet(struct vc_client_connection* cc, uint8_t* buffer, uint16_t bufferSize);
void vc_client_connection_handle_packet(struct vp_platform* pl, struct vc_client_connection* cc,
                                        struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                        uint8_t* buffer, uint16_t bufferSize);
void vc_client_connection_close(struct vc_client_connection* cc);
vc_error vc_client_connection_get_fingerprint(struct vc_client_connection* cc, uint8_t* fingerprint);
vc_error vc_client_connection_async_send_data(struct vc_client_connection* cc, struct vp_dtls_send_context* sendCtx);
vc_error vc_client_connection_datagram_send(struct vp_dtls_send_context* sendCtx, void* clientConnection);
void vc_client_connection_closed(struct vc_client_connection* cc);
