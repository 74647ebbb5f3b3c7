/*
 * Turns one CoAP request into a series of outgoing rendezvous packets. The handler prepares a
 * single entry with the request's connection id, then lets the CBOR parser call back for each
 * endpoint, and the callback queues the entry with that address. Both paths, 400 and 204, end by
 * freeing the request.
 */
#include "vc_rendezvous_coap.h"

#include "vc_coap_server_connection.h"
#include "vc_coap_status.h"
#include "vc_endpoints_cbor.h"
#include "vc_rendezvous.h"

#include <string.h>

// One type-3 packet per listed endpoint; without a dispatcher the p2p socket sends.
struct queue_context {
    struct vc_rendezvous* rendezvous;
    struct vc_rendezvous_send_entry entry;
};

static void queue_endpoint(const struct vp_udp_endpoint* ep, void* userData)
{
    // The entry is reused for each endpoint: only the address changes, and queuing copies it, so
    // overwriting it next time is harmless to those already queued.
    struct queue_context* context = (struct queue_context*)userData;
    context->entry.ep = *ep;
    vc_rendezvous_enqueue_packet(context->rendezvous, &context->entry);
}

static void vc_rendezvous_coap_handle_request(struct vc_coap_server_request* request, void* userData)
{
    struct vc_rendezvous_coap* resource = (struct vc_rendezvous_coap*)userData;
    struct queue_context context;
    memset(&context, 0, sizeof(context));
    context.rendezvous = resource->rendezvous;
    context.entry.type = VC_RENDEZVOUS_COMPLETION;
    context.entry.channelId = 0;
    context.entry.udpDispatch = nullptr;
    void* payload = nullptr;
    size_t length = 0;
    // The connection id is written straight into the entry, so it must be there before parsing
    // starts to queue packets.
    if (!vc_coap_server_request_get_connection_id(request, context.entry.connectionId) ||
        !vc_coap_server_request_get_payload(request, &payload, &length)) {
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(400), nullptr);
        vc_coap_server_request_free(request);
        return;
    }
    if (!vc_endpoints_cbor_parse((const uint8_t*)payload, length, &queue_endpoint, &context)) {
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(400), nullptr);
        vc_coap_server_request_free(request);
        return;
    }
    // 204 tells the client that its list was read; the packets may still be waiting, or have been
    // dropped by a full list.
    vc_coap_server_response_set_code_human(request, 204);
    vc_coap_server_response_ready(request);
    vc_coap_server_request_free(request);
}

vc_error vc_rendezvous_coap_init(struct vc_rendezvous_coap* resource, struct vc_coap_server* server,
                                 struct vc_rendezvous* rendezvous)
{
    memset(resource, 0, sizeof(*resource));
    resource->server = server;
    resource->rendezvous = rendezvous;
    // The path segments end with a null pointer.
    const char* path[] = {"p2p", "rendezvous", nullptr};
    return vc_coap_status_to_error(vc_coap_server_add_resource(
        server, VELTO_COAP_CODE_POST, path, &vc_rendezvous_coap_handle_request, resource, &resource->resource));
}

void vc_rendezvous_coap_deinit(struct vc_rendezvous_coap* resource)
{
    vc_coap_server_resource_free(resource->resource);
    resource->resource = nullptr;
}
