#pragma once
// The device side of SPAKE2 on P-256 with the M and N points of RFC 9382.

#include <platform/vc_error.h>

#include <stddef.h>
#include <stdint.h>

struct vp_platform;
struct vc_pwd_auth_request;

// Installs the two SPAKE2 operations in the platform record.
void vm_mbedtls_spake2_init(struct vp_platform* pl);

vc_error vm_mbedtls_spake2_calculate_key(struct vc_pwd_auth_request* request, const char* password, uint8_t* S,
                                         size_t* SLength, uint8_t* key);
vc_error vm_mbedtls_spake2_key_confirmation(const uint8_t* clientConfirmation, size_t clientLength, const uint8_t* key,
                                            size_t keyLength, uint8_t* confirmation, size_t confirmationLength);

// S = y*G + w*N and K = y*(T - w*M) for given scalars, both written
// uncompressed (65 bytes). The step-1 operation draws y itself; this form lets
// the arithmetic be checked against published vectors.
vc_error vm_mbedtls_spake2_device_points(const uint8_t* T, size_t TLength, const uint8_t* y, size_t yLength,
                                         const uint8_t* w, size_t wLength, uint8_t* S, uint8_t* K);
