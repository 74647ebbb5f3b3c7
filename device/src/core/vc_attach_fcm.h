#pragma once
// Push notifications sent through the attach service: POST device/fcm/send
// with the project id and the caller's JSON body; the answer relays the push
// service's HTTP status and body.

#include "vc_coap_client.h"

#include <stdint.h>

#define VC_ATTACH_FCM_MAX_RESPONSE_BODY 4096

typedef void (*vc_attach_fcm_callback)(vc_error ec, void* userData);

struct vc_attach_fcm_notification {
    const char* projectId;  // borrowed from the owner
    const char* payload;
    char* responseBody;  // owned, after an answer
    uint16_t responseStatusCode;
    struct velto_coap_client_request* request;
    vc_attach_fcm_callback cb;
    void* userData;
};

// VC_EC_OK when sent (the callback follows), else the failure.
vc_error vc_attach_fcm_send(struct vc_attach_fcm_notification* notification, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_fcm_callback cb, void* userData);
// Ends a send in flight: frees its request and calls back with VC_EC_STOPPED.
void vc_attach_fcm_stop(struct vc_attach_fcm_notification* notification);
void vc_attach_fcm_deinit(struct vc_attach_fcm_notification* notification);
// Reads an answer body into the notification; false when it is not understood.
bool vc_attach_fcm_parse_answer(struct vc_attach_fcm_notification* notification, const uint8_t* payload,
                                size_t length);
