#pragma once
// Push notifications sent through the attach service: POST device/fcm/send
// with the project id and the caller's JSON body; the answer relays the push
// service's HTTP status and body.

#include "vc_attach_request.h"

#include <stdint.h>

#define VC_ATTACH_FCM_MAX_RESPONSE_BODY 4096

typedef vc_attach_request_callback vc_attach_fcm_callback;

struct vc_attach_fcm_notification {
    const char* projectId;  // borrowed from the owner
    const char* payload;
    char* responseBody;  // owned, after an answer
    uint16_t responseStatusCode;
    struct vc_attach_request exchange;
};

// VC_EC_OK when sent (the callback follows), else the failure.
vc_error vc_attach_fcm_send(struct vc_attach_fcm_notification* notification, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_fcm_callback cb, void* userData);
bool vc_attach_fcm_in_flight(const struct vc_attach_fcm_notification* notification);
// Ends a send in flight: frees its request and calls back with VC_EC_STOPPED.
void vc_attach_fcm_stop(struct vc_attach_fcm_notification* notification);
void vc_attach_fcm_deinit(struct vc_attach_fcm_notification* notification);
// Reads an answer body into the notification; false when it is not understood.
bool vc_attach_fcm_parse_answer(struct vc_attach_fcm_notification* notification, const uint8_t* payload,
                                size_t length);
