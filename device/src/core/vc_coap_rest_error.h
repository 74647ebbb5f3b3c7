#pragma once
// The error body of an attach service answer outside 2.xx: a CBOR map
// {"Error": {"Code": integer, "Message": text}}, or a plain text message.

#include <coap/velto_coap_client.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VC_COAP_REST_ERROR_MAX_MESSAGE 1024
// What a log line shows of a message the service wrote.
#define VC_COAP_REST_ERROR_LOG_PREFIX 128

struct vc_coap_rest_error {
    char* message;  // owned, empty when none
    int64_t code;
    uint16_t coapCode;  // decimal: class * 100 + detail
};

// False when a CBOR body does not decode (or no memory); the error holds an
// owned message either way and is released with vc_coap_rest_error_deinit.
bool vc_coap_rest_error_parse(const struct velto_coap_client_response* response, struct vc_coap_rest_error* error);
void vc_coap_rest_error_deinit(struct vc_coap_rest_error* error);
// The first bytes of a message for a log line, with every byte outside
// printable ASCII (and the backslash) written as \xNN; "..." marks a cut.
void vc_coap_rest_error_log_text(const char* message, char* out, size_t outSize);
