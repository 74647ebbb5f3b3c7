#pragma once
// Server connect tokens: the set the device accepts, its version (one more
// for every added token) and the upload of the whole set to the attach
// service whenever the version uploaded lags behind.

#include "vc_attach_request.h"

#include <util/vu_string.h>

#include <stdint.h>

// A token longer than this is refused: the service would refuse it too and
// the whole upload with it.
#define VC_ATTACH_SCT_MAX_LENGTH 1024

struct vc_attach_sct {
    struct vu_string_set tokens;
    uint64_t version;
    uint64_t uploadedVersion;
    uint64_t uploadingVersion;
    struct vc_attach_request upload;
};

void vc_attach_sct_init(struct vc_attach_sct* sct);
void vc_attach_sct_deinit(struct vc_attach_sct* sct);
vc_error vc_attach_sct_add(struct vc_attach_sct* sct, const char* token);
// True when the token was in the set; the version then goes up as for an added one.
bool vc_attach_sct_remove(struct vc_attach_sct* sct, const char* token);
// VC_EC_NO_OPERATION when in sync, VC_EC_OPERATION_IN_PROGRESS when an upload
// is pending, VC_EC_OPERATION_STARTED, or a failure. The callback is told
// VC_EC_OK when the service took the set.
vc_error vc_attach_sct_sync(struct vc_attach_sct* sct, struct vc_coap_client* coap,
                            struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb, void* userData);
// The payload of an upload: its size, written when it fits.
size_t vc_attach_sct_encode(struct vc_attach_sct* sct, uint8_t* buffer, size_t capacity);
void vc_attach_sct_abandon(struct vc_attach_sct* sct);
