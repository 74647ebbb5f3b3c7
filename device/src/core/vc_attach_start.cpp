/*
 * Opens an attachment in two CoAP POSTs and turns the answer to the first into plain settings. The
 * identity goes out as a CBOR map; read_start_answer clears the old answer, then passes a
 * successful body to vc_attach_start_parse_answer and an error response to classify_error. The
 * result starts as failed and changes only when a complete outcome has been read, so an early
 * return means failure. Bad keep-alive or STUN data costs just those settings, while a bad
 * redirect fails the attach. The second request carries no body and reports through its callback
 * code alone.
 */
#include "vc_attach_start.h"

#include "vc_coap_rest_error.h"
#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_cbor_map.h>
#include <util/vu_cbor_writer.h>

#include <string.h>

static const char* LOG_MODULE = "attacher";

// Nesting the reader accepts; a deeper body fails to parse as a whole.
static const uint8_t DEPTH_LIMIT = 8;
// REST error codes of the attach service that the device tells apart.
static const int64_t REST_UNKNOWN_FINGERPRINT = 5;
static const int64_t REST_WRONG_PRODUCT_ID = 7;
static const int64_t REST_WRONG_DEVICE_ID = 8;

static const char* const ATTACH_START_PATH[] = {"device", "attach-start"};
static const char* const ATTACH_END_PATH[] = {"device", "attach-end"};

static const char* or_empty(const char* text)
{
    // Keeps null away from the text writer and from %s in the log lines.
    return text != nullptr ? text : "";
}

size_t vc_attach_start_encode(const struct vc_attach_identity* identity, uint8_t* buffer, size_t capacity)
{
    struct vu_cbor_writer w;
    vu_cbor_writer_init(&w, buffer, capacity);
    // An indefinite map, closed by the break below; each key must be followed directly by its
    // value. The five keys are written even when a text is unset, which then goes out empty.
    vu_cbor_write_indef_map_start(&w);
    vu_cbor_write_text(&w, "VeltoVersion");
    vu_cbor_write_text(&w, or_empty(identity->version));
    vu_cbor_write_text(&w, "AppName");
    vu_cbor_write_text(&w, or_empty(identity->appName));
    vu_cbor_write_text(&w, "AppVersion");
    vu_cbor_write_text(&w, or_empty(identity->appVersion));
    vu_cbor_write_text(&w, "ProductId");
    vu_cbor_write_text(&w, or_empty(identity->productId));
    vu_cbor_write_text(&w, "DeviceId");
    vu_cbor_write_text(&w, or_empty(identity->deviceId));
    vu_cbor_write_break(&w);
    return w.length;
}

static size_t write_identity(const void* identity, uint8_t* buffer, size_t capacity)
{
    return vc_attach_start_encode((const struct vc_attach_identity*)identity, buffer, capacity);
}

// Sub-map lookup of one key; MISSING also for a value of another type.
static bool find_uint(const struct vu_cbor_reader* reader, const struct vu_cbor_item* map, const char* key,
                      uint64_t* out, enum vu_cbor_map_lookup* lookup)
{
    // A value of another type leaves lookup at FOUND and only the return value says no, so lookup
    // serves just to tell malformed input from the rest. The output is written on success alone.
    struct vu_cbor_reader valueReader;
    struct vu_cbor_item value;
    *lookup = vu_cbor_map_find(reader, map, key, &valueReader, &value);
    if (*lookup != VU_CBOR_MAP_FOUND || value.type != VU_CBOR_UINT) {
        return false;
    }
    *out = value.value;
    return true;
}

static void parse_keep_alive(const struct vu_cbor_reader* reader, const struct vu_cbor_item* top,
                             struct vc_attach_start_answer* answer)
{
    struct vu_cbor_reader kaReader;
    struct vu_cbor_item ka;
    // Without this map hasKeepAlive stays false and the attach still succeeds.
    if (vu_cbor_map_find(reader, top, "KeepAlive", &kaReader, &ka) != VU_CBOR_MAP_FOUND ||
        (ka.type != VU_CBOR_MAP && ka.type != VU_CBOR_MAP_INDEF)) {
        VP_LOG_TRACE(LOG_MODULE, "Failed to parse KeepAlive settings, using defaults");
        return;
    }
    uint64_t interval = 0;
    uint64_t retryInterval = 0;
    uint64_t maxRetries = 0;
    enum vu_cbor_map_lookup l1;
    enum vu_cbor_map_lookup l2;
    enum vu_cbor_map_lookup l3;
    // All three lookups run before any is judged, so that l1, l2 and l3 are set when compared
    // below.
    bool ok1 = find_uint(&kaReader, &ka, "Interval", &interval, &l1);
    bool ok2 = find_uint(&kaReader, &ka, "RetryInterval", &retryInterval, &l2);
    bool ok3 = find_uint(&kaReader, &ka, "MaxRetries", &maxRetries, &l3);
    if (l1 == VU_CBOR_MAP_MALFORMED || l2 == VU_CBOR_MAP_MALFORMED || l3 == VU_CBOR_MAP_MALFORMED) {
        VP_LOG_ERROR(LOG_MODULE, "cbor_value_map_find_value for Interval, RetryInterval, or MaxRetries failed");
        return;
    }
    // The settings are taken together or not at all: Interval and RetryInterval without MaxRetries
    // change nothing.
    if (ok1 && ok2 && ok3) {
        VP_LOG_TRACE(LOG_MODULE, "starting ka with int: %llu, retryInt: %llu, maxRetries: %llu",
                     (unsigned long long)interval, (unsigned long long)retryInterval, (unsigned long long)maxRetries);
        answer->hasKeepAlive = true;
        answer->keepAliveInterval = interval;
        answer->keepAliveRetryInterval = retryInterval;
        answer->keepAliveMaxRetries = maxRetries;
    }
}

static void parse_stun(const struct vu_cbor_reader* reader, const struct vu_cbor_item* top,
                       struct vc_attach_start_answer* answer)
{
    struct vu_cbor_reader stunReader;
    struct vu_cbor_item stun;
    enum vu_cbor_map_lookup lookup = vu_cbor_map_find(reader, top, "Stun", &stunReader, &stun);
    if (lookup == VU_CBOR_MAP_MALFORMED) {
        VP_LOG_ERROR(LOG_MODULE, "cbor_value_map_find_value for Stun failed");
        return;
    }
    // Missing STUN data is logged but does not fail the attach; hasStun simply stays false.
    if (lookup == VU_CBOR_MAP_MISSING || (stun.type != VU_CBOR_MAP && stun.type != VU_CBOR_MAP_INDEF)) {
        VP_LOG_ERROR(LOG_MODULE, "Basestation did not report STUN information, STUN will be impossible");
        return;
    }
    struct vu_cbor_reader valueReader;
    struct vu_cbor_item host;
    uint64_t port = 0;
    enum vu_cbor_map_lookup portLookup;
    // The port is looked up only after a text host is found. Values above 65535 are refused
    // because the cast below would wrap them: 65536 would become 0.
    if (vu_cbor_map_find(&stunReader, &stun, "Host", &valueReader, &host) != VU_CBOR_MAP_FOUND ||
        (host.type != VU_CBOR_TEXT && host.type != VU_CBOR_TEXT_INDEF) ||
        !find_uint(&stunReader, &stun, "Port", &port, &portLookup) || port > UINT16_MAX) {
        VP_LOG_ERROR(LOG_MODULE, "Basestation reported invalid STUN information, STUN will be impossible");
        return;
    }
    // A NUL byte inside the name would cut it short.
    if (!vu_cbor_copy_text(&host, answer->stunHost, VC_ATTACH_MAX_STUN_HOST) ||
        strlen(answer->stunHost) != host.length) {
        // For a five-byte name with NUL as its third byte, strlen gives 2 against a length of 5,
        // and the host is refused.
        VP_LOG_ERROR(LOG_MODULE, "Basestation reported invalid STUN host, STUN will be impossible");
        return;
    }
    // Set last, since stunHost may already hold a refused name at the return above.
    answer->hasStun = true;
    answer->stunPort = (uint16_t)port;
}

// A redirect target is used only when it can be reached: a host of 1 to 256
// bytes and a port from 1 to 65535.
static bool parse_redirect(const struct vu_cbor_reader* reader, const struct vu_cbor_item* top,
                           struct vc_attach_start_answer* answer)
{
    struct vu_cbor_reader redirectReader;
    struct vu_cbor_item redirect;
    struct vu_cbor_reader valueReader;
    struct vu_cbor_item host;
    struct vu_cbor_item port;
    struct vu_cbor_item fingerprint;
    // All four lookups must succeed; Fingerprint is required and must be a byte string, but its
    // content is not put into the answer.
    if (vu_cbor_map_find(reader, top, "Redirect", &redirectReader, &redirect) != VU_CBOR_MAP_FOUND ||
        vu_cbor_map_find(&redirectReader, &redirect, "Host", &valueReader, &host) != VU_CBOR_MAP_FOUND ||
        vu_cbor_map_find(&redirectReader, &redirect, "Port", &valueReader, &port) != VU_CBOR_MAP_FOUND ||
        vu_cbor_map_find(&redirectReader, &redirect, "Fingerprint", &valueReader, &fingerprint) !=
            VU_CBOR_MAP_FOUND) {
        VP_LOG_ERROR(LOG_MODULE, "cbor_value_map_find_value for Host, Port, or Fingerprint failed");
        return false;
    }
    if (!vu_cbor_is_text(&host) || port.type != VU_CBOR_UINT || !vu_cbor_is_bytes(&fingerprint)) {
        VP_LOG_ERROR(LOG_MODULE, "Redirect response not understood");
        return false;
    }
    // Text in any other form stops here, because the checks below take host.data and host.length
    // as the whole name.
    if (host.type != VU_CBOR_TEXT) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to get host/port from Cbor");
        return false;
    }
    if (host.length == 0 || host.length > VC_ATTACH_MAX_REDIRECT_HOST) {
        VP_LOG_ERROR(LOG_MODULE, "Redirect response had invalid hostname length: %u", (unsigned)host.length);
        return false;
    }
    if (port.value == 0 || port.value > UINT16_MAX) {
        VP_LOG_ERROR(LOG_MODULE, "Redirect response had invalid port: %llu", (unsigned long long)port.value);
        return false;
    }
    // The host is later used as a C string, which would end at the NUL and name another host.
    if (memchr(host.data, '\0', host.length) != nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "cbor_value_copy_text_string for redirect host failed");
        return false;
    }
    // The length is at most 256 here and redirectHost has one byte more for the terminator. The
    // answer is written only after the checks, so a refused redirect leaves both fields untouched.
    vu_cbor_copy_text(&host, answer->redirectHost, VC_ATTACH_MAX_REDIRECT_HOST);
    answer->redirectPort = (uint16_t)port.value;
    return true;
}

void vc_attach_start_parse_answer(const uint8_t* payload, size_t length, struct vc_attach_start_answer* answer)
{
    // Only the result is reset; the caller clears the rest, so hasKeepAlive and hasStun must be
    // false on entry.
    answer->result = VC_ATTACH_START_FAILED;
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, DEPTH_LIMIT);
    struct vu_cbor_item top;
    struct vu_cbor_reader statusReader;
    struct vu_cbor_item status;
    // A copy walks to the end of the body, so reader itself keeps its place just inside top for
    // the lookups that follow.
    struct vu_cbor_reader whole;
    // The whole body must be well-formed within the depth limit, not just the
    // part before Status.
    if (!vu_cbor_read_item(&reader, &top) || !(whole = reader, vu_cbor_skip_rest(&whole, &top)) ||
        vu_cbor_map_find(&reader, &top, "Status", &statusReader, &status) != VU_CBOR_MAP_FOUND ||
        status.type != VU_CBOR_UINT) {
        VP_LOG_ERROR(LOG_MODULE, "failed to parse response payload");
        return;
    }
    // The wire values 0 and 1 match the first two enum values. The others are set on the device: a
    // body with Status 3 lands in the last branch and stays failed, not unknown fingerprint.
    if (status.value == VC_ATTACH_START_ATTACHED) {
        parse_keep_alive(&reader, &top, answer);
        parse_stun(&reader, &top, answer);
        answer->result = VC_ATTACH_START_ATTACHED;
    } else if (status.value == VC_ATTACH_START_REDIRECT) {
        if (parse_redirect(&reader, &top, answer)) {
            answer->result = VC_ATTACH_START_REDIRECT;
        }
    } else {
        VP_LOG_ERROR(LOG_MODULE, "Unknown attach status: %llu", (unsigned long long)status.value);
    }
}

static void classify_error(struct vc_attach_start* start, const struct velto_coap_client_response* response)
{
    struct vc_coap_rest_error error;
    // What is parsed here has to be given back by the deinit at the end, so the branches must
    // reach it without returning.
    vc_coap_rest_error_parse(response, &error);
    if (error.code == REST_UNKNOWN_FINGERPRINT) {
        VP_LOG_ERROR(LOG_MODULE,
                     "The server does not recognize the fingerprint of the device. Check that the fingerprint is in "
                     "sync with the server");
        start->answer.result = VC_ATTACH_START_UNKNOWN_FINGERPRINT;
    } else if (error.code == REST_WRONG_PRODUCT_ID) {
        VP_LOG_ERROR(LOG_MODULE,
                     "Product ID / fingerprint mismatch: The Product ID %s is likely wrong; the fingerprint is "
                     "configured in the basestation for a device in another Product than the one provided. Please "
                     "check you provided the intended Product ID.",
                     or_empty(start->productId));
        start->answer.result = VC_ATTACH_START_WRONG_PRODUCT_ID;
    } else if (error.code == REST_WRONG_DEVICE_ID) {
        VP_LOG_ERROR(LOG_MODULE,
                     "Device ID / fingerprint mismatch: The Device ID %s is likely wrong; it is not the Device ID for "
                     "which the provided fingerprint is configured in the basestation. Please check you provided the "
                     "intended device ID.",
                     or_empty(start->deviceId));
        start->answer.result = VC_ATTACH_START_WRONG_DEVICE_ID;
    } else {
        // Other codes keep the failed result set by read_start_answer. The message goes through
        // vc_coap_rest_error_log_text into a bounded buffer rather than straight into the log.
        char text[VC_COAP_REST_ERROR_LOG_PREFIX + 8];
        vc_coap_rest_error_log_text(error.message, text, sizeof(text));
        VP_LOG_ERROR(LOG_MODULE, "Attach failed with coap code %d, error code %d, message: %s, ", (int)error.coapCode,
                     (int)error.code, text);
    }
    vc_coap_rest_error_deinit(&error);
}

static vc_error read_start_answer(void* owner, struct velto_coap_client_request* request)
{
    struct vc_attach_start* start = (struct vc_attach_start*)owner;
    // Cleared first so that settings or a redirect host from an earlier attach do not show up in
    // this one.
    memset(&start->answer, 0, sizeof(start->answer));
    start->answer.result = VC_ATTACH_START_FAILED;
    struct velto_coap_client_response* response = velto_coap_client_request_get_response(request);
    // A timeout or transport failure skips this block and leaves the failed result, without a log
    // line.
    if (velto_coap_client_request_get_status(request) == VELTO_COAP_CLIENT_STATUS_OK && response != nullptr) {
        uint16_t code = velto_coap_client_response_get_code(response);
        const uint8_t* payload = nullptr;
        size_t length = 0;
        if (!vc_coap_code_is_success(code)) {
            classify_error(start, response);
        } else if (!velto_coap_client_response_get_payload(response, &payload, &length) || length == 0) {
            VP_LOG_ERROR(LOG_MODULE, "No payload in CoAP response");
        } else {
            vc_attach_start_parse_answer(payload, length, &start->answer);
        }
    }
    // OK even for a refusal: the callback looks at answer.result, not at this code.
    return VC_EC_OK;
}

static vc_error read_end_answer(void*, struct velto_coap_client_request* request)
{
    struct velto_coap_client_response* response = velto_coap_client_request_get_response(request);
    // The null check must stand before the code is read; the order of the terms keeps it so.
    bool failed = velto_coap_client_request_get_status(request) != VELTO_COAP_CLIENT_STATUS_OK ||
                  response == nullptr || !vc_coap_code_is_success(velto_coap_client_response_get_code(response));
    return failed ? VC_EC_FAILED : VC_EC_OK;
}

static const struct vc_attach_request_kind ATTACH_START_REQUEST = {
    "attach-start", VELTO_COAP_CODE_POST, 2, ATTACH_START_PATH, &write_identity, &read_start_answer};
static const struct vc_attach_request_kind ATTACH_END_REQUEST = {
    "attach-end", VELTO_COAP_CODE_POST, 2, ATTACH_END_PATH, nullptr, &read_end_answer};

vc_error vc_attach_start_send(struct vc_attach_start* start, struct vc_coap_client* coap,
                              struct vp_dtls_cli_connection* connection, const struct vc_attach_identity* identity,
                              vc_attach_request_callback cb, void* userData)
{
    // Checked here as well as in vc_attach_request_send, because the two ids are overwritten
    // before that call and belong to the request still pending.
    if (vc_attach_request_in_flight(&start->exchange)) {
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    // Only pointers are kept, so both strings must live until the answer has been read.
    start->productId = identity->productId;
    start->deviceId = identity->deviceId;
    return vc_attach_request_send(&start->exchange, &ATTACH_START_REQUEST, start, identity, coap, connection, cb,
                                  userData);
}

vc_error vc_attach_end_send(struct vc_attach_request* end, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb, void* userData)
{
    // Owner and source are null because this kind has no writer and its reader ignores the owner.
    return vc_attach_request_send(end, &ATTACH_END_REQUEST, nullptr, nullptr, coap, connection, cb, userData);
}

void vc_attach_start_abandon(struct vc_attach_start* start)
{
    vc_attach_request_abandon(&start->exchange);
}
