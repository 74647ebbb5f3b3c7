#pragma once
// The two SPAKE2 operations of password authentication, installed by the
// cryptography module so that the core needs no cryptographic library.

#include "vc_error.h"

#include <stddef.h>
#include <stdint.h>

struct vc_pwd_auth_request;

// Device side of step 1: from the client's point T in the request and the
// password (NULL for an unknown user) writes the device's point S
// (uncompressed, *SLength in: room, out: length) and the 32-byte key.
// VC_EC_OK or VC_EC_FAILED.
typedef vc_error (*vp_spake2_calculate_key_function)(struct vc_pwd_auth_request* request, const char* password,
                                                     uint8_t* S, size_t* SLength, uint8_t* key);
// Step 2: out = SHA-256(key) when the client's confirmation equals SHA-256(out).
// VC_EC_INVALID_ARGUMENT unless all lengths are 32; VC_EC_ACCESS_DENIED on a mismatch.
typedef vc_error (*vp_spake2_key_confirmation_function)(const uint8_t* clientConfirmation, size_t clientLength,
                                                        const uint8_t* key, size_t keyLength, uint8_t* confirmation,
                                                        size_t confirmationLength);

struct vp_spake2 {
    vp_spake2_calculate_key_function calculateKey;
    vp_spake2_key_confirmation_function keyConfirmation;
};
