/*
 * Sends a push notification as a CBOR map over CoAP and stores the relayed answer in the same
 * struct. A static request description hands the encoder and the answer reader to the shared
 * attach request code. An answer is checked in two layers: CoAP status, code and format first,
 * then the CBOR fields. The notification owns the response body, which each accepted answer
 * replaces and deinit frees.
 */
#include "vc_attach_fcm.h"

#include <platform/vp_allocator.h>
#include <util/vu_cbor_map.h>
#include <util/vu_cbor_writer.h>

#include <string.h>

static const uint16_t CONTENT_FORMAT_CBOR = 60;
static const uint16_t CODE_CREATED = 201;
static const uint8_t DEPTH_LIMIT = 4;
static const char* const FCM_PATH[] = {"device", "fcm", "send"};

static size_t encode(const void* source, uint8_t* buffer, size_t capacity)
{
    const struct vc_attach_fcm_notification* n = (const struct vc_attach_fcm_notification*)source;
    struct vu_cbor_writer w;
    vu_cbor_writer_init(&w, buffer, capacity);
    vu_cbor_write_indef_map_start(&w);
    // Keys and values must alternate; the chain stops at the first failed write, and the result is
    // then length 0.
    bool ok = vu_cbor_write_text(&w, "ProjectId") && vu_cbor_write_text(&w, n->projectId) &&
              vu_cbor_write_text(&w, "Body") && vu_cbor_write_text(&w, n->payload);
    vu_cbor_write_break(&w);
    return ok ? w.length : 0;
}

bool vc_attach_fcm_parse_answer(struct vc_attach_fcm_notification* notification, const uint8_t* payload,
                                size_t length)
{
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, DEPTH_LIMIT);
    struct vu_cbor_item top;
    struct vu_cbor_reader valueReader;
    struct vu_cbor_item status;
    struct vu_cbor_item body;
    // Both fields are checked before the notification is touched. The range check keeps the later
    // cast lossless: 65535 passes, 65536 is rejected.
    if (!vu_cbor_read_item(&reader, &top) ||
        vu_cbor_map_find(&reader, &top, "StatusCode", &valueReader, &status) != VU_CBOR_MAP_FOUND ||
        status.type != VU_CBOR_UINT || status.value > UINT16_MAX ||
        vu_cbor_map_find(&reader, &top, "Body", &valueReader, &body) != VU_CBOR_MAP_FOUND ||
        body.type != VU_CBOR_TEXT || body.length > VC_ATTACH_FCM_MAX_RESPONSE_BODY) {
        return false;
    }
    // The extra zeroed byte terminates the string, so a 4096-byte body takes 4097 bytes and an
    // empty one becomes "".
    char* copy = (char*)vp_calloc(1, body.length + 1);
    if (copy == nullptr) {
        return false;
    }
    vu_cbor_copy_text(&body, copy, body.length);
    // The old body goes only once its replacement is ready, so a rejected answer leaves the
    // earlier result intact.
    vp_free(notification->responseBody);
    notification->responseBody = copy;
    notification->responseStatusCode = (uint16_t)status.value;
    return true;
}

static vc_error read_answer(void* owner, struct velto_coap_client_request* request)
{
    struct vc_attach_fcm_notification* notification = (struct vc_attach_fcm_notification*)owner;
    switch (velto_coap_client_request_get_status(request)) {
        case VELTO_COAP_CLIENT_STATUS_OK: break;
        case VELTO_COAP_CLIENT_STATUS_STOPPED: return VC_EC_STOPPED;
        case VELTO_COAP_CLIENT_STATUS_TIMEOUT: return VC_EC_TIMEOUT;
        default: return VC_EC_UNKNOWN;
    }
    struct velto_coap_client_response* response = velto_coap_client_request_get_response(request);
    uint16_t format = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    // Order matters: the payload getter fills the pointer and length that the parser then reads.
    // 201 is the attach service's own code; a relayed 404 still yields VC_EC_OK, so callers must
    // check responseStatusCode too.
    if (response == nullptr || velto_coap_client_response_get_code(response) != CODE_CREATED ||
        !velto_coap_client_response_get_content_format(response, &format) || format != CONTENT_FORMAT_CBOR ||
        !velto_coap_client_response_get_payload(response, &payload, &length) ||
        !vc_attach_fcm_parse_answer(notification, payload, length)) {
        return VC_EC_BAD_RESPONSE;
    }
    return VC_EC_OK;
}

// The 3 is the number of segments in FCM_PATH and must change with it.
static const struct vc_attach_request_kind FCM_REQUEST = {
    "fcm", VELTO_COAP_CODE_POST, 3, FCM_PATH, &encode, &read_answer};

vc_error vc_attach_fcm_send(struct vc_attach_fcm_notification* notification, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_fcm_callback cb, void* userData)
{
    vc_error ec = vc_attach_request_send(&notification->exchange, &FCM_REQUEST, notification, notification,
                                         coap, connection, cb, userData);
    return ec == VC_EC_OPERATION_STARTED ? VC_EC_OK : ec;
}

bool vc_attach_fcm_in_flight(const struct vc_attach_fcm_notification* notification)
{
    return vc_attach_request_in_flight(&notification->exchange);
}

void vc_attach_fcm_stop(struct vc_attach_fcm_notification* notification)
{
    vc_attach_request_stop(&notification->exchange);
}

void vc_attach_fcm_deinit(struct vc_attach_fcm_notification* notification)
{
    // Stopping comes first because its callback may still read responseBody.
    vc_attach_fcm_stop(notification);
    vp_free(notification->responseBody);
    notification->responseBody = nullptr;
}
