#pragma once
// Answers of the UDP tunnel resources. Both release the CoAP request.

#include <core/vc_coap_server.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Writes the body into the buffer when there is one and returns its size.
typedef size_t (*vm_udp_tunnel_encoder)(void* context, uint8_t* buffer, size_t capacity);

// An error answer without a body; code as class * 100 + detail.
void vm_udp_tunnel_answer_error(struct vc_coap_server_request* request, uint16_t code);
// A CBOR body, measured first and then written into a buffer of that size.
// When the body cannot be made or set the answer is 5.00; false then, and
// when the answer could not be sent.
bool vm_udp_tunnel_answer_cbor(struct vc_coap_server_request* request, uint16_t code, vm_udp_tunnel_encoder encode,
                               void* context);
