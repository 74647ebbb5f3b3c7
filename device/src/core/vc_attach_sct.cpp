/*
 * Keeps the tokens in a string set and decides by counters when the set has to be sent. Adding or
 * removing raises version, sync notes that number and starts a PUT with the whole set, and
 * read_answer records the noted number as uploaded when the service accepts. Equal version and
 * uploadedVersion mean nothing is due, so a change during an upload shows as a difference
 * afterwards.
 */
#include "vc_attach_sct.h"

#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_cbor_writer.h>

#include <string.h>

static const char* LOG_MODULE = "attacher";

static const char* const SCT_PATH[] = {"device", "sct"};

void vc_attach_sct_init(struct vc_attach_sct* sct)
{
    // With all counters at zero, a set that never held a token counts as uploaded.
    memset(sct, 0, sizeof(*sct));
    vu_string_set_init(&sct->tokens, vp_get_allocator());
}

void vc_attach_sct_deinit(struct vc_attach_sct* sct)
{
    vc_attach_sct_abandon(sct);
    vu_string_set_deinit(&sct->tokens);
}

vc_error vc_attach_sct_add(struct vc_attach_sct* sct, const char* token)
{
    // Refused before anything changes: 1024 bytes pass, 1025 do not.
    if (strlen(token) > VC_ATTACH_SCT_MAX_LENGTH) {
        return VC_EC_STRING_TOO_LONG;
    }
    sct->version++;
    if (!vu_string_set_add(&sct->tokens, token)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

bool vc_attach_sct_remove(struct vc_attach_sct* sct, const char* token)
{
    if (!vu_string_set_remove(&sct->tokens, token)) {
        return false;
    }
    // Raised only after a real removal, so an unknown token causes no upload.
    sct->version++;
    return true;
}

size_t vc_attach_sct_encode(struct vc_attach_sct* sct, uint8_t* buffer, size_t capacity)
{
    struct vu_cbor_writer w;
    vu_cbor_writer_init(&w, buffer, capacity);
    // The indefinite form needs no element count up front; an empty set becomes the two bytes 9F
    // FF.
    vu_cbor_write_indef_array_start(&w);
    for (struct vu_vector_iterator it = vu_string_set_begin(&sct->tokens); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        vu_cbor_write_text(&w, vu_string_set_get_element(&it));
    }
    vu_cbor_write_break(&w);
    return w.length;
}

static size_t write_tokens(const void* sct, uint8_t* buffer, size_t capacity)
{
    return vc_attach_sct_encode((struct vc_attach_sct*)sct, buffer, capacity);
}

static vc_error read_answer(void* owner, struct velto_coap_client_request* request)
{
    struct vc_attach_sct* sct = (struct vc_attach_sct*)owner;
    struct velto_coap_client_response* response = velto_coap_client_request_get_response(request);
    uint16_t code = 0;
    if (velto_coap_client_request_get_status(request) == VELTO_COAP_CLIENT_STATUS_OK && response != nullptr) {
        code = velto_coap_client_response_get_code(response);
    }
    if (!vc_coap_code_is_success(code)) {
        VP_LOG_TRACE(LOG_MODULE, "SCT uploaded failed: %u", (unsigned)code);
        return VC_EC_FAILED;
    }
    // Takes the number noted at the send, not the current one: with 5 in flight and a token added
    // meanwhile, uploadedVersion becomes 5 against version 6, and the next sync sends again.
    sct->uploadedVersion = sct->uploadingVersion;
    VP_LOG_TRACE(LOG_MODULE, "SCT version %llu successfully uploaded", (unsigned long long)sct->uploadedVersion);
    return VC_EC_OK;
}

static const struct vc_attach_request_kind SCT_REQUEST = {
    "sct", VELTO_COAP_CODE_PUT, 2, SCT_PATH, &write_tokens, &read_answer};

vc_error vc_attach_sct_sync(struct vc_attach_sct* sct, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb, void* userData)
{
    if (sct->uploadedVersion == sct->version) {
        VP_LOG_TRACE(LOG_MODULE, "SCT already synchronized no operation");
        return VC_EC_NO_OPERATION;
    }
    if (vc_attach_request_in_flight(&sct->upload)) {
        VP_LOG_TRACE(LOG_MODULE, "SCT operation in progress");
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    // What goes up now, set before the send in case it ends at once; tokens
    // added while it is in flight go up with the next.
    sct->uploadingVersion = sct->version;
    // A send that fails leaves uploadedVersion alone, so the upload stays due.
    return vc_attach_request_send(&sct->upload, &SCT_REQUEST, sct, sct, coap, connection, cb, userData);
}

void vc_attach_sct_abandon(struct vc_attach_sct* sct)
{
    vc_attach_request_abandon(&sct->upload);
}
