#pragma once
// The CoAP client of the attach connection: one engine whose requests all go
// to the attach service over the attacher's DTLS client connection, one packet
// in flight and one timer for all requests.

#include "vc_coap_driver.h"

#include <coap/velto_coap_client.h>
#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_coap_client {
    struct vp_platform* pl;
    struct velto_coap_client client;
    struct vc_coap_driver driver;
    uint8_t initialised;
};

vc_error vc_coap_client_init(struct vc_coap_client* client, struct vp_platform* pl, struct vp_ref* ownerRef);
void vc_coap_client_deinit(struct vc_coap_client* client);
// Ends every unfinished request as stopped.
void vc_coap_client_stop(struct vc_coap_client* client);
void vc_coap_client_handle_packet(struct vc_coap_client* client, const uint8_t* buffer, uint16_t bufferSize,
                                  struct vp_dtls_cli_connection* connection);
// Ends the requests on a connection that is gone as stopped.
void vc_coap_client_remove_connection(struct vc_coap_client* client, struct vp_dtls_cli_connection* connection);
struct velto_coap_client* vc_coap_client_get_client(struct vc_coap_client* client);

// Writes a payload into the buffer when it fits and returns its size; a
// counting pass with no buffer comes first.
typedef size_t (*vc_coap_client_payload_writer)(const void* source, uint8_t* buffer, size_t capacity);

enum vc_coap_client_cbor_result {
    VC_COAP_CLIENT_CBOR_OK = 0,
    VC_COAP_CLIENT_CBOR_SIZE_FAILED = 1,    // the counting pass gave nothing
    VC_COAP_CLIENT_CBOR_ENCODE_FAILED = 2,  // the second pass disagreed
    VC_COAP_CLIENT_CBOR_OUT_OF_MEMORY = 3,
};

// A request with a CBOR payload (content format 60), not yet executed.
enum vc_coap_client_cbor_result vc_coap_client_new_cbor_request(
    struct vc_coap_client* client, uint8_t method, size_t segmentCount, const char* const* segments,
    vc_coap_client_payload_writer writer, const void* source, velto_coap_client_request_callback callback,
    void* userData, void* connection, struct velto_coap_client_request** request);
