/*
 * Ends CoAP requests with either a bodyless error or a CBOR body, and frees the request on both
 * paths, so callers must not touch it afterwards. The encoder runs twice over the same context and
 * has to give the same size each time, otherwise the client gets 5.00.
 */
#include "vm_udp_tunnel_answer.h"

#include "vm_udp_tunnel.h"

#include <platform/vp_allocator.h>

void vm_udp_tunnel_answer_error(struct vc_coap_server_request* request, uint16_t code)
{
    vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(code), nullptr);
    vc_coap_server_request_free(request);
}

bool vm_udp_tunnel_answer_cbor(struct vc_coap_server_request* request, uint16_t code, vm_udp_tunnel_encoder encode,
                               void* context)
{
    size_t size = encode(context, nullptr, 0);
    uint8_t* body = (uint8_t*)vp_calloc(1, size);
    bool sent = false;
    if (body != nullptr && encode(context, body, size) == size) {
        vc_coap_server_response_set_code_human(request, code);
        vc_coap_server_response_set_content_format(request, VM_UDP_TUNNEL_CONTENT_FORMAT_CBOR);
        if (vc_coap_server_response_set_payload(request, body, size) == VELTO_COAP_ERROR_OK) {
            // From here a failure is only returned: the request is freed without trying a second
            // answer.
            sent = vc_coap_server_response_ready(request) == VELTO_COAP_ERROR_OK;
            vp_free(body);
            vc_coap_server_request_free(request);
            return sent;
        }
    }
    vp_free(body);
    vm_udp_tunnel_answer_error(request, 500);
    return false;
}
