#pragma once
// Operation tables of the DTLS client (toward the attach service) and the DTLS
// server (toward client connections). A DTLS connection never touches a
// socket: it hands each record to its owner's sender and is fed received ones.

#include "vc_error.h"
#include "vp_completion_event.h"

#include <util/vu_llist.h>

#include <stdint.h>

struct vp_platform;
struct vp_dtls_cli;
struct vp_dtls_cli_connection;
struct vp_dtls_srv_context;
struct vp_dtls_srv_connection;

// Channel id 255 means the owner's default (active) channel.
#define VP_DTLS_DEFAULT_CHANNEL 255

// One application record to send; owned by the caller and linked into the
// connection's queue until its completion fires.
struct vp_dtls_send_context {
    uint8_t* buffer;
    uint16_t bufferSize;
    uint8_t channelId;
    struct vp_completion_event ev;
    struct vu_llist_node sendListNode;
};

// Starts sending one record lying at the start of a communication buffer; a
// non-zero result means it was not sent.
typedef vc_error (*vp_dtls_sender)(uint8_t channelId, uint8_t* buffer, uint16_t bufferSize,
                                   struct vp_completion_event* completion, void* userData);
typedef void (*vp_dtls_data_handler)(uint8_t channelId, uint64_t sequence, uint8_t* buffer, uint16_t bufferSize,
                                     void* userData);
typedef void (*vp_dtls_event_handler)(int event, void* userData);

enum vp_dtls_cli_event {
    VP_DTLS_CLI_EVENT_CLOSED = 0,
    VP_DTLS_CLI_EVENT_CONNECTED = 1,
    VP_DTLS_CLI_EVENT_ACCESS_DENIED = 2,
    VP_DTLS_CLI_EVENT_CERTIFICATE_VALIDATION_FAILED = 3,
};

enum vp_dtls_srv_event {
    VP_DTLS_SRV_EVENT_CLOSED = 0,
    VP_DTLS_SRV_EVENT_OPENED = 1,
};

struct vp_dtls_cli_functions {
    vc_error (*create_connection)(struct vp_dtls_cli* module, struct vp_dtls_cli_connection** connection,
                                  const char* hostname, vp_dtls_sender sender, vp_dtls_data_handler dataHandler,
                                  vp_dtls_event_handler eventHandler, void* userData);
    void (*destroy_connection)(struct vp_dtls_cli_connection* connection);
    vc_error (*set_keys)(struct vp_dtls_cli* module, const unsigned char* certificate, size_t certificateSize,
                         const unsigned char* privateKey, size_t privateKeySize);
    vc_error (*set_root_certs)(struct vp_dtls_cli* module, const char* rootCerts);
    vc_error (*connect)(struct vp_dtls_cli_connection* connection);
    vc_error (*async_send)(struct vp_dtls_cli_connection* connection, struct vp_dtls_send_context* sendContext);
    vc_error (*handle_packet)(struct vp_dtls_cli_connection* connection, uint8_t channelId, uint8_t* buffer,
                              uint16_t bufferSize);
    vc_error (*async_close)(struct vp_dtls_cli_connection* connection);
    vc_error (*get_packet_count)(struct vp_dtls_cli_connection* connection, uint32_t* received, uint32_t* sent);
};

struct vp_dtls_cli {
    const struct vp_dtls_cli_functions* vptr;
    void* data;
};

struct vp_dtls_srv_functions {
    vc_error (*create_context)(struct vp_platform* pl, struct vp_dtls_srv_context** context);
    vc_error (*init_context)(struct vp_dtls_srv_context* context, const unsigned char* certificate,
                             size_t certificateSize, const unsigned char* privateKey, size_t privateKeySize);
    void (*free_context)(struct vp_dtls_srv_context* context);
    vc_error (*create_connection)(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection** connection,
                                  vp_dtls_sender sender, vp_dtls_data_handler dataHandler,
                                  vp_dtls_event_handler eventHandler, void* userData);
    void (*destroy_connection)(struct vp_dtls_srv_connection* connection);
    vc_error (*async_send)(struct vp_dtls_srv_connection* connection, struct vp_dtls_send_context* sendContext);
    vc_error (*handle_packet)(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection* connection,
                              uint8_t channelId, uint8_t* buffer, uint16_t bufferSize);
    vc_error (*async_close)(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection* connection,
                            struct vp_completion_event* completion);
    vc_error (*get_peer_fingerprint)(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection* connection,
                                     uint8_t* fingerprint);
    vc_error (*get_packet_count)(struct vp_dtls_srv_connection* connection, uint32_t* received, uint32_t* sent);
};

struct vp_dtls_srv {
    const struct vp_dtls_srv_functions* vptr;
};
