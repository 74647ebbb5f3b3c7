#pragma once
// The connection a CoAP request came on. The CoAP server knows its peers
// only as opaque pointers; here a peer is what it is, a client connection
// with its entry in the connection table.

#include <stdbool.h>
#include <stdint.h>

struct vc_coap_server_request;
struct vc_connection;

// The connection table entry of the request's client connection; NULL once
// the connection is gone.
struct vc_connection* vc_coap_server_request_get_connection(struct vc_coap_server_request* request);
// Its connection reference, 0 when there is none.
uint64_t vc_coap_server_request_get_connection_ref(struct vc_coap_server_request* request);
// The 14-byte connection id of the request's client connection.
bool vc_coap_server_request_get_connection_id(struct vc_coap_server_request* request, uint8_t* connectionId);
