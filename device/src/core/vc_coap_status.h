#pragma once
// The CoAP library's status codes as core error codes, and the success test
// of a response code written in decimal.

#include <coap/velto_coap_codec.h>
#include <platform/vc_error.h>

#include <stdbool.h>
#include <stdint.h>

vc_error vc_coap_status_to_error(velto_coap_error status);
bool vc_coap_code_is_success(uint16_t code);
