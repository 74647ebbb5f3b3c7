#pragma once
// The two requests that open an attachment: attach-start, whose answer says
// attached (with keep-alive and STUN settings) or redirect, and attach-end.

#include "vc_attach_request.h"

#include <stdbool.h>
#include <stdint.h>

enum vc_attach_start_result {
    VC_ATTACH_START_ATTACHED = 0,
    VC_ATTACH_START_REDIRECT = 1,
    VC_ATTACH_START_FAILED = 2,
    VC_ATTACH_START_UNKNOWN_FINGERPRINT = 3,
    VC_ATTACH_START_WRONG_PRODUCT_ID = 4,
    VC_ATTACH_START_WRONG_DEVICE_ID = 5,
};

#define VC_ATTACH_MAX_REDIRECT_HOST 256
#define VC_ATTACH_MAX_STUN_HOST 255

struct vc_attach_start_answer {
    uint32_t result;  // vc_attach_start_result
    bool hasKeepAlive;
    uint64_t keepAliveInterval;
    uint64_t keepAliveRetryInterval;
    uint64_t keepAliveMaxRetries;
    bool hasStun;
    char stunHost[VC_ATTACH_MAX_STUN_HOST + 1];
    uint16_t stunPort;
    char redirectHost[VC_ATTACH_MAX_REDIRECT_HOST + 1];
    uint16_t redirectPort;
};

// What attach-start announces; empty texts stand for unset ones.
struct vc_attach_identity {
    const char* version;
    const char* appName;
    const char* appVersion;
    const char* productId;
    const char* deviceId;
};

struct vc_attach_start {
    struct vc_attach_request exchange;
    const char* productId;  // borrowed for the log lines of the answer
    const char* deviceId;
    struct vc_attach_start_answer answer;
};

// VC_EC_OPERATION_STARTED when sent; VC_EC_OPERATION_IN_PROGRESS when one is
// pending. The answer, in start->answer by the time of the callback, says how
// it went.
vc_error vc_attach_start_send(struct vc_attach_start* start, struct vc_coap_client* coap,
                              struct vp_dtls_cli_connection* connection, const struct vc_attach_identity* identity,
                              vc_attach_request_callback cb, void* userData);
// The same for attach-end, which carries nothing; the callback is told
// VC_EC_OK when the service took it.
vc_error vc_attach_end_send(struct vc_attach_request* end, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb, void* userData);
// The attach-start payload for an identity: its size, written when it fits.
size_t vc_attach_start_encode(const struct vc_attach_identity* identity, uint8_t* buffer, size_t capacity);
// Reads an answer body of 2.xx into the answer's result and settings.
void vc_attach_start_parse_answer(const uint8_t* payload, size_t length, struct vc_attach_start_answer* answer);
// Frees a pending attach-start without calling back (the owner is going away).
void vc_attach_start_abandon(struct vc_attach_start* start);
