/*
 * Makes and reads the device's PEM key material with mbedtls and supplies the platform's random
 * bytes. The functions that create a key or a certificate build a seeded generator and a key
 * record on the stack, whose destructors release them on every return, and hand back a PEM text
 * copied with the platform allocator. The random source instead lives on the heap from its init to
 * its deinit and is reached through pl->randomData, so init must have succeeded before bytes are
 * drawn.
 */
#include "vm_mbedtls_keys.h"

#include "vm_mbedtls_common.h"

#include <platform/vp_allocator.h>
#include <platform/vp_platform.h>
#include <util/vu_string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <string.h>

namespace {

// A seeded CTR_DRBG with its entropy source, released by the destructor.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    bool seeded = false;

    // A constructor cannot return the seeding error, so it lands in `seeded`, which has to be
    // tested before the generator is used. A null personalisation is passed on with length 0.
    explicit Drbg(const char* personalisation)
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctrDrbg);
        size_t length = personalisation != nullptr ? strlen(personalisation) : 0;
        // The generator keeps the address of `entropy` for later reseeding, so a Drbg must stay
        // where it was built and not be copied.
        seeded = mbedtls_ctr_drbg_seed(&ctrDrbg, mbedtls_entropy_func, &entropy,
                                       (const unsigned char*)personalisation, length) == 0;
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&ctrDrbg);
        mbedtls_entropy_free(&entropy);
    }
};

struct Pk {
    mbedtls_pk_context pk;
    Pk() { mbedtls_pk_init(&pk); }
    ~Pk() { mbedtls_pk_free(&pk); }
    bool parse(const char* pem)
    {
        // PEM input is parsed with its terminating NUL.
        return mbedtls_pk_parse_key(&pk, (const unsigned char*)pem, strlen(pem) + 1, nullptr, 0) == 0;
    }
};

}  // namespace

vc_error vm_mbedtls_create_private_key(char** privateKey)
{
    Drbg drbg("gen_key");
    Pk key;
    // Setup allocates the EC key pair that mbedtls_pk_ec returns, so it has to come before the
    // generation; the || chain stops at the first step that fails.
    if (!drbg.seeded || mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.pk), mbedtls_ctr_drbg_random,
                            &drbg.ctrDrbg) != 0) {
        return (vc_error)1;
    }
    unsigned char pem[1024];
    memset(pem, 0, sizeof(pem));
    if (mbedtls_pk_write_key_pem(&key.pk, pem, sizeof(pem)) != 0) {
        return (vc_error)1;
    }
    *privateKey = vu_strdup((const char*)pem, vp_get_allocator());
    return *privateKey == nullptr ? VC_EC_OUT_OF_MEMORY : VC_EC_OK;
}

vc_error vm_mbedtls_create_certificate(const char* privateKey, char** certificate)
{
    Drbg drbg(nullptr);
    Pk key;
    if (!drbg.seeded || !key.parse(privateKey)) {
        return (vc_error)1;
    }
    // There is no return between here and the two frees at the end, so they run on success and
    // failure alike. `ec` stays 1 unless the whole chain of calls succeeds.
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    unsigned char pem[1024];
    memset(pem, 0, sizeof(pem));
    vc_error ec = (vc_error)1;
    const unsigned char serialByte = 0x01;
    // The writer stores pointers to the key, which therefore has to outlive `crt`. Using one key
    // as subject and issuer is what makes the certificate self-signed.
    mbedtls_x509write_crt_set_subject_key(&crt, &key.pk);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key.pk);
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    if (mbedtls_mpi_read_binary(&serial, &serialByte, 1) == 0 &&
        mbedtls_x509write_crt_set_serial(&crt, &serial) == 0 &&
        mbedtls_x509write_crt_set_subject_name(&crt, "CN=velto") == 0 &&
        mbedtls_x509write_crt_set_issuer_name(&crt, "CN=velto") == 0 &&
        mbedtls_x509write_crt_set_validity(&crt, "20010101000000", "20491231235959") == 0 &&
        mbedtls_x509write_crt_set_basic_constraints(&crt, 1, -1) == 0 &&
        mbedtls_x509write_crt_pem(&crt, pem, sizeof(pem), mbedtls_ctr_drbg_random, &drbg.ctrDrbg) == 0) {
        *certificate = vu_strdup((const char*)pem, vp_get_allocator());
        ec = *certificate == nullptr ? VC_EC_OUT_OF_MEMORY : VC_EC_OK;
    }
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    return ec;
}

vc_error vm_mbedtls_get_fingerprint_from_private_key(const char* privateKey, uint8_t* fingerprint)
{
    Pk key;
    if (!key.parse(privateKey)) {
        return (vc_error)1;
    }
    return vm_mbedtls_get_fingerprint_from_pk(&key.pk, fingerprint) == VC_EC_OK ? VC_EC_OK : (vc_error)1;
}

// The last argument, 0, selects SHA-256; 1 would select SHA-224.
vc_error vm_mbedtls_sha256(const uint8_t* data, size_t dataLength, uint8_t* hash)
{
    return mbedtls_sha256_ret(data, dataLength, hash, 0) == 0 ? VC_EC_OK : VC_EC_UNKNOWN;
}

// The heap counterpart of Drbg: memory from vp_calloc runs no constructor or destructor, so init
// and deinit make those calls by hand.
struct vm_mbedtls_random_state {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
};

bool vm_mbedtls_random_init(struct vp_platform* pl)
{
    struct vm_mbedtls_random_state* state =
        (struct vm_mbedtls_random_state*)vp_calloc(1, sizeof(struct vm_mbedtls_random_state));
    if (state == nullptr) {
        return false;
    }
    mbedtls_entropy_init(&state->entropy);
    mbedtls_ctr_drbg_init(&state->ctrDrbg);
    if (mbedtls_ctr_drbg_seed(&state->ctrDrbg, mbedtls_entropy_func, &state->entropy, nullptr, 0) != 0) {
        mbedtls_ctr_drbg_free(&state->ctrDrbg);
        mbedtls_entropy_free(&state->entropy);
        vp_free(state);
        return false;
    }
    // The platform record is changed only after the seeding succeeded; a failed init leaves it as
    // it was.
    pl->random = &vm_mbedtls_random;
    pl->randomData = state;
    return true;
}

vc_error vm_mbedtls_random(struct vp_platform* pl, uint8_t* buffer, size_t bufferSize)
{
    struct vm_mbedtls_random_state* state = (struct vm_mbedtls_random_state*)pl->randomData;
    if (state == nullptr) {
        return VC_EC_UNKNOWN;
    }
    // mbedtls refuses a request above its maximum, so larger ones are split: with a maximum of
    // 1024, 2500 bytes are drawn as 1024, 1024 and 452. A size of 0 succeeds without a draw.
    while (bufferSize > 0) {
        size_t chunk = bufferSize < MBEDTLS_CTR_DRBG_MAX_REQUEST ? bufferSize : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&state->ctrDrbg, buffer, chunk) != 0) {
            return VC_EC_UNKNOWN;
        }
        buffer += chunk;
        bufferSize -= chunk;
    }
    return VC_EC_OK;
}

void vm_mbedtls_random_deinit(struct vp_platform* pl)
{
    struct vm_mbedtls_random_state* state = (struct vm_mbedtls_random_state*)pl->randomData;
    if (state == nullptr) {
        return;
    }
    mbedtls_ctr_drbg_free(&state->ctrDrbg);
    mbedtls_entropy_free(&state->entropy);
    vp_free(state);
    // With the pointer cleared, a second deinit returns early and a direct call of
    // vm_mbedtls_random gives VC_EC_UNKNOWN.
    pl->randomData = nullptr;
    pl->random = nullptr;
}
