/*
 * Builds the random source and the mbedtls_ssl_config that a role's connections share. Init comes
 * first, then setup, and free is due even after a failed setup, which releases nothing itself. The
 * three contexts point into each other, so the struct must stay at its address once it is set up.
 */
#include "vm_mbedtls_config.h"

#include <platform/vp_log.h>

#include <string.h>

void vm_mbedtls_config_init(struct vm_mbedtls_config* config)
{
    mbedtls_entropy_init(&config->entropy);
    mbedtls_ctr_drbg_init(&config->ctrDrbg);
    mbedtls_ssl_config_init(&config->ssl);
}

// Takes the contexts down in the reverse order of init, users before what they draw on.
void vm_mbedtls_config_free(struct vm_mbedtls_config* config)
{
    mbedtls_ssl_config_free(&config->ssl);
    mbedtls_ctr_drbg_free(&config->ctrDrbg);
    mbedtls_entropy_free(&config->entropy);
}

vc_error vm_mbedtls_config_setup(struct vm_mbedtls_config* config, const struct vm_mbedtls_role* role,
                                 int (*random)(void* data, unsigned char* output, size_t length), void* randomData)
{
    // The defaults come first: they overwrite every setting made before them.
    int ret = mbedtls_ssl_config_defaults(&config->ssl, role->endpoint, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        role->logFailure("mbedtls_ssl_config_defaults", ret);
        return VC_EC_UNKNOWN;
    }
    // Version 3.3 is TLS 1.2, which over the datagram transport means DTLS 1.2.
    mbedtls_ssl_conf_min_version(&config->ssl, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&config->ssl, vm_mbedtls_cipher_suites);
    ret = mbedtls_ssl_conf_alpn_protocols(&config->ssl, vm_mbedtls_alpn_protocols);
    if (ret != 0) {
        VP_LOG_ERROR(role->logModule, "Cannot configure alpn protocols %d", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_ctr_drbg_seed(&config->ctrDrbg, mbedtls_entropy_func, &config->entropy,
                                (const unsigned char*)role->personalisation, strlen(role->personalisation));
    if (ret != 0) {
        role->logFailure("mbedtls_ctr_drbg_seed", ret);
        return VC_EC_UNKNOWN;
    }
    // Handshakes draw from the caller's function, so the CTR_DRBG seeded above serves them only if
    // that function uses it.
    mbedtls_ssl_conf_rng(&config->ssl, random, randomData);
    return VC_EC_OK;
}
