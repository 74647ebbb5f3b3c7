#pragma once
// The device's key material: P-256 private keys, the self-signed certificate
// made from one, SHA-256 fingerprints and the device-wide random source.

#include <platform/vc_error.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vp_platform;

// A new P-256 key as PEM text (vp_free). VC_EC_OUT_OF_MEMORY, else 1 on failure.
vc_error vm_mbedtls_create_private_key(char** privateKey);
// Self-signed certificate "CN=velto", valid 2001-01-01 to 2049-12-31, as PEM.
vc_error vm_mbedtls_create_certificate(const char* privateKey, char** certificate);
// 0 with the 32-byte fingerprint of the key's public half, 1 on failure.
vc_error vm_mbedtls_get_fingerprint_from_private_key(const char* privateKey, uint8_t* fingerprint);
vc_error vm_mbedtls_sha256(const uint8_t* data, size_t dataLength, uint8_t* hash);

// The device random source: a CTR_DRBG seeded from the system's entropy.
bool vm_mbedtls_random_init(struct vp_platform* pl);
vc_error vm_mbedtls_random(struct vp_platform* pl, uint8_t* buffer, size_t bufferSize);
void vm_mbedtls_random_deinit(struct vp_platform* pl);
