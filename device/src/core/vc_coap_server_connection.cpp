/*
 * Traces a CoAP request to its client connection through the request's opaque peer pointer. The
 * peer is read anew on each call, so a request that outlives its connection starts to yield null,
 * 0 or false.
 */
#include "vc_coap_server_connection.h"

#include "vc_client_connection.h"
#include "vc_coap_server.h"
#include "vc_connection.h"

#include <string.h>

// The engine clears a request's peer when its connection closes, so a peer
// that is set is a live client connection.
static struct vc_client_connection* peer_of(struct vc_coap_server_request* request)
{
    return (struct vc_client_connection*)velto_coap_server_request_get_peer(request->request);
}

struct vc_connection* vc_coap_server_request_get_connection(struct vc_coap_server_request* request)
{
    struct vc_client_connection* cc = peer_of(request);
    return cc != nullptr ? cc->connection : nullptr;
}

uint64_t vc_coap_server_request_get_connection_ref(struct vc_coap_server_request* request)
{
    struct vc_connection* connection = vc_coap_server_request_get_connection(request);
    return connection != nullptr ? connection->connectionRef : 0;
}

bool vc_coap_server_request_get_connection_id(struct vc_coap_server_request* request, uint8_t* connectionId)
{
    struct vc_client_connection* cc = peer_of(request);
    if (cc == nullptr) {
        return false;
    }
    // The header's first byte is not part of the id. The caller's buffer needs room for 14 bytes
    // and stays untouched on false.
    memcpy(connectionId, cc->header + 1, 14);
    return true;
}
