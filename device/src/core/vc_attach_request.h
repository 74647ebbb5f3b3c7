#pragma once
// One request to the attach service, with a CBOR payload or none, at most one
// in flight for its owner: made and executed here, freed here when it ends, and
// its end told to the caller once, after the request is gone, so that the
// caller's callback may send the next one.

#include "vc_coap_client.h"

#include <stdbool.h>
#include <stdint.h>

typedef void (*vc_attach_request_callback)(vc_error ec, void* userData);

// What one kind of request is: where it goes, what it carries and how its
// answer is read.
struct vc_attach_request_kind {
    const char* name;  // in the log lines
    uint8_t method;
    size_t segmentCount;
    const char* const* segments;
    // Writes the payload from the source given to the send; none for a
    // request without payload.
    vc_coap_client_payload_writer write;
    // Reads a request that has ended (answered, failed or timed out) into the
    // owner; what it returns is what the callback is told.
    vc_error (*read)(void* owner, struct velto_coap_client_request* request);
};

// Zero is a request not in flight.
struct vc_attach_request {
    const struct vc_attach_request_kind* kind;
    void* owner;
    struct velto_coap_client_request* request;
    vc_attach_request_callback cb;
    void* userData;
};

bool vc_attach_request_in_flight(const struct vc_attach_request* r);
// VC_EC_OPERATION_STARTED when sent (the callback follows);
// VC_EC_OPERATION_IN_PROGRESS when one is in flight; VC_EC_FAILED when the
// payload cannot be written; VC_EC_OUT_OF_MEMORY.
vc_error vc_attach_request_send(struct vc_attach_request* r, const struct vc_attach_request_kind* kind, void* owner,
                                const void* source, struct vc_coap_client* coap,
                                struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb,
                                void* userData);
// Ends a request in flight: frees it and calls back with VC_EC_STOPPED.
void vc_attach_request_stop(struct vc_attach_request* r);
// Frees a request in flight without calling back (the owner is going away).
void vc_attach_request_abandon(struct vc_attach_request* r);
