#pragma once
// The configuration a role's connections are made from: the role's own random
// source (an entropy source and a CTR_DRBG) and its mbedtls_ssl_config, set up
// alike for both roles. Each role adds what is its own (keys, the root CA
// chain, key exchange groups, cookies, timeouts) afterwards.

#include "vm_mbedtls_common.h"

#include <platform/vc_error.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <stddef.h>

struct vm_mbedtls_config {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    mbedtls_ssl_config ssl;
};

void vm_mbedtls_config_init(struct vm_mbedtls_config* config);
void vm_mbedtls_config_free(struct vm_mbedtls_config* config);

// On an initialised config, in this order: mbedtls's defaults for DTLS at the
// role's endpoint, DTLS 1.2 as the only version, the one cipher suite and the
// ALPN protocol, then the CTR_DRBG seeded from the entropy source with the
// role's personalisation and `random` installed as the handshakes' random
// source. A step mbedtls refuses is logged and gives VC_EC_UNKNOWN.
vc_error vm_mbedtls_config_setup(struct vm_mbedtls_config* config, const struct vm_mbedtls_role* role,
                                 int (*random)(void* data, unsigned char* output, size_t length), void* randomData);
