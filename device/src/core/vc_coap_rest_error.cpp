/*
 * Turns a CoAP client response into an error record with the response code, the service's own
 * error number and an owned message, and renders such messages for the log. The content format
 * decides whether a body is read as CBOR or, when no format is given, taken as plain text. A
 * caller parses into a record, reads it and then deinitialises it.
 */
#include "vc_coap_rest_error.h"

#include <platform/vp_allocator.h>
#include <util/vu_cbor_map.h>

#include <stdio.h>
#include <string.h>

static const uint16_t CONTENT_FORMAT_CBOR = 60;
static const uint8_t DEPTH_LIMIT = 4;

// Replaces the message with a NUL-terminated copy; the terminator is the extra zeroed byte. On
// failure the message is null, not the freed pointer. A null text is allowed with length 0, which
// skips the memcpy.
static bool set_message(struct vc_coap_rest_error* error, const uint8_t* text, size_t length)
{
    vp_free(error->message);
    error->message = (char*)vp_calloc(1, length + 1);
    if (error->message == nullptr) {
        return false;
    }
    if (length > 0) {
        memcpy(error->message, text, length);
    }
    return true;
}

static bool parse_cbor(const uint8_t* payload, size_t length, struct vc_coap_rest_error* error)
{
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, DEPTH_LIMIT);
    struct vu_cbor_item top;
    if (!vu_cbor_read_item(&reader, &top)) {
        return false;
    }
    struct vu_cbor_reader errorReader;
    struct vu_cbor_item errorMap;
    if (vu_cbor_map_find(&reader, &top, "Error", &errorReader, &errorMap) != VU_CBOR_MAP_FOUND) {
        // Missing parts stay empty; a body that is no map is no CBOR error.
        return top.type == VU_CBOR_MAP || top.type == VU_CBOR_MAP_INDEF;
    }
    struct vu_cbor_reader valueReader;
    struct vu_cbor_item value;
    if (vu_cbor_map_find(&errorReader, &errorMap, "Code", &valueReader, &value) == VU_CBOR_MAP_FOUND) {
        // CBOR stores a negative number as n, meaning -1 - n, so a stored 4 becomes -5. The bound
        // keeps both conversions within int64_t; numbers beyond it leave the code at 0.
        if (value.type == VU_CBOR_UINT && value.value <= INT64_MAX) {
            error->code = (int64_t)value.value;
        } else if (value.type == VU_CBOR_NEGINT && value.value <= INT64_MAX) {
            error->code = -1 - (int64_t)value.value;
        }
    }
    // A message that is absent, not text or too long does not fail the parse; it is left out and
    // the code is kept.
    if (vu_cbor_map_find(&errorReader, &errorMap, "Message", &valueReader, &value) == VU_CBOR_MAP_FOUND &&
        value.type == VU_CBOR_TEXT && value.length <= VC_COAP_REST_ERROR_MAX_MESSAGE) {
        return set_message(error, value.data, value.length);
    }
    return true;
}

bool vc_coap_rest_error_parse(const struct velto_coap_client_response* response, struct vc_coap_rest_error* error)
{
    // The old message is not freed here, so a record that still owns one must be deinitialised
    // before it is reused.
    memset(error, 0, sizeof(*error));
    error->coapCode = velto_coap_client_response_get_code(response);
    const uint8_t* payload = nullptr;
    size_t length = 0;
    bool hasPayload = velto_coap_client_response_get_payload(response, &payload, &length) && length > 0;
    uint16_t format = 0;
    bool hasFormat = velto_coap_client_response_get_content_format(response, &format);
    bool ok = true;
    // A body in another content format, or one without a format that reaches the length limit, is
    // ignored: the result is still true, with an empty message.
    if (hasPayload && hasFormat && format == CONTENT_FORMAT_CBOR) {
        ok = parse_cbor(payload, length, error);
    } else if (hasPayload && !hasFormat && length < VC_COAP_REST_ERROR_MAX_MESSAGE) {
        ok = set_message(error, payload, length);
    }
    // Runs after a failed decode as well, so the message is null only if this allocation fails.
    if (error->message == nullptr && !set_message(error, nullptr, 0)) {
        return false;
    }
    return ok;
}

void vc_coap_rest_error_deinit(struct vc_coap_rest_error* error)
{
    vp_free(error->message);
    error->message = nullptr;
}

void vc_coap_rest_error_log_text(const char* message, char* out, size_t outSize)
{
    if (outSize == 0) {
        return;
    }
    size_t n = 0;
    size_t i = 0;
    const size_t ellipsis = 4;  // "..." and the NUL
    for (; message != nullptr && message[i] != '\0' && i < VC_COAP_REST_ERROR_LOG_PREFIX; i++) {
        unsigned char c = (unsigned char)message[i];
        bool plain = c >= 0x20 && c < 0x7F && c != '\\';
        size_t width = plain ? 1 : 4;
        // Room for the dots and the NUL is kept back for each character. With outSize 8, "abcdef"
        // stops after four characters and becomes "abcd...", which fills the 8 bytes exactly.
        if (n + width + ellipsis > outSize) {
            break;
        }
        if (plain) {
            out[n++] = (char)c;
        } else {
            // The size 5 includes snprintf's NUL, which the next write replaces. A newline comes
            // out as \x0a.
            snprintf(out + n, 5, "\\x%02x", c);
            n += 4;
        }
    }
    // message[i] is the first character not copied, whichever limit ended the loop. Below 4 bytes
    // the dots do not fit and the result is an empty string.
    if (message != nullptr && message[i] != '\0' && n + ellipsis <= outSize) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}
