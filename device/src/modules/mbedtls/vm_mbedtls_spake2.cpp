/*
 * Computes the device's part of a password exchange with SPAKE2 on P-256. The first step parses
 * the client's point, draws the secret scalar y, hashes the password into w, and from these makes
 * the reply S and the shared point K, which is hashed together with both fingerprints into the
 * session key. The second step takes that key, checks the client's proof of it and produces the
 * device's own. The working values live in one Exchange, which must be loaded and given y and w
 * before compute runs.
 */
#include "vm_mbedtls_spake2.h"

#include <core/vc_pwd_auth.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <mbedtls/bignum.h>
// This header of the library has no C++ linkage guards.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <string.h>

static const char* LOG_MODULE = "spake2";

// The P-256 points M and N of SPAKE2, uncompressed.
static const uint8_t POINT_M[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
static const uint8_t POINT_N[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

namespace {

// A CTR_DRBG seeded from the system's entropy, released with the record.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    bool seeded = false;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctrDrbg);
        seeded = mbedtls_ctr_drbg_seed(&ctrDrbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&ctrDrbg);
        mbedtls_entropy_free(&entropy);
    }
};

// The group with the points and scalars of one exchange; freeing zeroes them.
struct Exchange {
    mbedtls_ecp_group grp;
    // M and N are the fixed points, T is the client's, S and K are the results. Y = y*G, wN = w*N,
    // yT = y*T and tM = t*M are the products that are added up to S and K.
    mbedtls_ecp_point T, M, N, S, K, Y, wN, yT, tM;
    // wr is w reduced mod n, t is -y*w mod n, and `one` is the factor that turns the library's
    // multiply-and-add into a plain addition.
    mbedtls_mpi y, w, wr, t, one;
    // Everything is initialised before a step can fail, so the destructor can free a record that
    // was filled halfway. A new point or scalar has to be added to the lists here and in the
    // destructor.
    Exchange()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_ecp_point* points[] = {&T, &M, &N, &S, &K, &Y, &wN, &yT, &tM};
        for (mbedtls_ecp_point* p : points) {
            mbedtls_ecp_point_init(p);
        }
        mbedtls_mpi* scalars[] = {&y, &w, &wr, &t, &one};
        for (mbedtls_mpi* m : scalars) {
            mbedtls_mpi_init(m);
        }
    }
    ~Exchange()
    {
        mbedtls_ecp_point* points[] = {&T, &M, &N, &S, &K, &Y, &wN, &yT, &tM};
        for (mbedtls_ecp_point* p : points) {
            mbedtls_ecp_point_free(p);
        }
        mbedtls_mpi* scalars[] = {&y, &w, &wr, &t, &one};
        for (mbedtls_mpi* m : scalars) {
            mbedtls_mpi_free(m);
        }
        mbedtls_ecp_group_free(&grp);
    }
    // A member-wise copy would share the heap memory of the numbers, and both destructors would
    // free it.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Loads the group, M, N and the client's point T, which must lie on the curve.
    bool load(const uint8_t* TBytes, size_t TLength)
    {
        // The group comes first because parsing a point needs it. Parsing does not test the curve
        // equation, so T gets a separate check, which also refuses the point at infinity.
        return mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
               mbedtls_ecp_point_read_binary(&grp, &M, POINT_M, sizeof(POINT_M)) == 0 &&
               mbedtls_ecp_point_read_binary(&grp, &N, POINT_N, sizeof(POINT_N)) == 0 &&
               mbedtls_ecp_point_read_binary(&grp, &T, TBytes, TLength) == 0 &&
               mbedtls_ecp_check_pubkey(&grp, &T) == 0 && mbedtls_mpi_lset(&one, 1) == 0;
    }

    // S = y*G + w*N, K = y*T + ((-y*w) mod n)*M, with y and w set. The
    // products with secret scalars go through the constant-time multiplication;
    // the sums have the public scalars 1.
    bool compute(mbedtls_ctr_drbg_context* rng)
    {
        // w can be a full 256-bit hash and so exceed n, while the multiplication takes scalars
        // from 1 to n-1; hence wr. If w is a multiple of n, wr is 0 and the chain fails. The
        // negation goes through n - t: with n = 23, y = 5 and w = 25, wr is 2, the product 10 and
        // t = 13, which is -10 mod 23.
        bool ok = mbedtls_mpi_mod_mpi(&wr, &w, &grp.N) == 0 &&
                  mbedtls_ecp_mul(&grp, &Y, &y, &grp.G, mbedtls_ctr_drbg_random, rng) == 0 &&
                  mbedtls_ecp_mul(&grp, &wN, &wr, &N, mbedtls_ctr_drbg_random, rng) == 0 &&
                  mbedtls_ecp_muladd(&grp, &S, &one, &Y, &one, &wN) == 0 &&
                  mbedtls_mpi_mul_mpi(&t, &y, &wr) == 0 && mbedtls_mpi_mod_mpi(&t, &t, &grp.N) == 0 &&
                  mbedtls_mpi_sub_mpi(&t, &grp.N, &t) == 0 && mbedtls_mpi_mod_mpi(&t, &t, &grp.N) == 0 &&
                  mbedtls_ecp_mul(&grp, &yT, &y, &T, mbedtls_ctr_drbg_random, rng) == 0 &&
                  mbedtls_ecp_mul(&grp, &tM, &t, &M, mbedtls_ctr_drbg_random, rng) == 0 &&
                  mbedtls_ecp_muladd(&grp, &K, &one, &yT, &one, &tM) == 0;
        // A shared point at infinity would give a key independent of the password.
        return ok && mbedtls_ecp_is_zero(&S) == 0 && mbedtls_ecp_is_zero(&K) == 0;
    }

    // `out` needs room for 65 bytes: the byte 0x04 and two coordinates of 32 bytes. The point at
    // infinity is encoded in a single byte, so the length test refuses it.
    bool write(const mbedtls_ecp_point* point, uint8_t* out)
    {
        size_t length = 0;
        return mbedtls_ecp_point_write_binary(&grp, point, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, out, 65) == 0 &&
               length == 65;
    }
};

// The length goes in front as four big-endian bytes, 65 as 00 00 00 41, so that moving a byte from
// one item to the next changes the hash. An empty item adds just its prefix.
bool hash_item(mbedtls_sha256_context* sha, const uint8_t* data, size_t length)
{
    uint8_t prefix[4] = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length};
    return mbedtls_sha256_update_ret(sha, prefix, sizeof(prefix)) == 0 &&
           (length == 0 || mbedtls_sha256_update_ret(sha, data, length) == 0);
}

// SHA-256 over the length-prefixed items of the exchange; w without its
// leading zero bytes.
bool transcript_key(const uint8_t* clientFingerprint, const uint8_t* deviceFingerprint, const uint8_t* T,
                    const uint8_t* S, const uint8_t* K, const uint8_t* w, uint8_t* key)
{
    // A w that starts 00 00 5a gives skip = 2 and is hashed as 30 bytes with the prefix 30. The
    // client must strip the same zeros and hash the items in the same order to reach the same key.
    size_t skip = 0;
    while (skip < 32 && w[skip] == 0) {
        skip++;
    }
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    bool ok = mbedtls_sha256_starts_ret(&sha, 0) == 0 && hash_item(&sha, clientFingerprint, 32) &&
              hash_item(&sha, deviceFingerprint, 32) && hash_item(&sha, T, 65) && hash_item(&sha, S, 65) &&
              hash_item(&sha, K, 65) && hash_item(&sha, w + skip, 32 - skip) &&
              mbedtls_sha256_finish_ret(&sha, key) == 0;
    mbedtls_sha256_free(&sha);
    return ok;
}

}  // namespace

vc_error vm_mbedtls_spake2_device_points(const uint8_t* T, size_t TLength, const uint8_t* y, size_t yLength,
                                         const uint8_t* w, size_t wLength, uint8_t* S, uint8_t* K)
{
    Drbg drbg;
    Exchange x;
    // w may have another length than 32 bytes, since compute reduces it; y is used as given and
    // must lie between 1 and n-1. S may already be written when a later step fails.
    if (!drbg.seeded || !x.load(T, TLength) || mbedtls_mpi_read_binary(&x.y, y, yLength) != 0 ||
        mbedtls_mpi_read_binary(&x.w, w, wLength) != 0 || !x.compute(&drbg.ctrDrbg) || !x.write(&x.S, S) ||
        !x.write(&x.K, K)) {
        return VC_EC_FAILED;
    }
    return VC_EC_OK;
}

vc_error vm_mbedtls_spake2_calculate_key(struct vc_pwd_auth_request* request, const char* password, uint8_t* S,
                                         size_t* SLength, uint8_t* key)
{
    // *SLength is the room in S on entry and becomes 65 on success alone; `key` receives 32 bytes.
    if (*SLength < 65) {
        return VC_EC_FAILED;
    }
    Drbg drbg;
    Exchange x;
    uint8_t w[32];
    uint8_t TBytes[65];
    uint8_t KBytes[65];
    // The group must be loaded before y is drawn, because its order n bounds the range.
    bool ok = drbg.seeded && x.load(request->T, request->TLength) &&
              mbedtls_ecp_gen_privkey(&x.grp, &x.y, mbedtls_ctr_drbg_random, &drbg.ctrDrbg) == 0;
    if (ok) {
        // Without a password a random w makes the exchange fail only at the
        // confirmation, so the answer does not tell whether the user exists.
        ok = password != nullptr ? mbedtls_sha256_ret((const unsigned char*)password, strlen(password), w, 0) == 0
                                 : mbedtls_ctr_drbg_random(&drbg.ctrDrbg, w, sizeof(w)) == 0;
    }
    // T is written back from the parsed point, so the transcript gets exactly 65 bytes whatever
    // TLength was. The transcript takes the hash w as it is, whereas the arithmetic uses it
    // reduced mod n.
    ok = ok && mbedtls_mpi_read_binary(&x.w, w, sizeof(w)) == 0 && x.compute(&drbg.ctrDrbg) && x.write(&x.T, TBytes) &&
         x.write(&x.S, S) && x.write(&x.K, KBytes) &&
         transcript_key(request->clientFingerprint, request->deviceFingerprint, TBytes, S, KBytes, w, key);
    // This comes before the test of `ok`, so the password hash and the shared point leave the
    // stack on failure too. Unlike a plain memset, this call is not optimised away.
    mbedtls_platform_zeroize(w, sizeof(w));
    mbedtls_platform_zeroize(KBytes, sizeof(KBytes));
    if (!ok) {
        VP_LOG_ERROR(LOG_MODULE, "SPAKE2 step 1 failed");
        return VC_EC_FAILED;
    }
    *SLength = 65;
    return VC_EC_OK;
}

vc_error vm_mbedtls_spake2_key_confirmation(const uint8_t* clientConfirmation, size_t clientLength, const uint8_t* key,
                                            size_t keyLength, uint8_t* confirmation, size_t confirmationLength)
{
    if (clientLength != 32 || keyLength != 32 || confirmationLength != 32) {
        return VC_EC_INVALID_ARGUMENT;
    }
    uint8_t expected[32];
    // The client proves the key with SHA-256(SHA-256(key)) and the device answers with
    // SHA-256(key), which cannot be computed from the client's value. `confirmation` is filled
    // before the comparison, so its contents count only together with VC_EC_OK.
    if (mbedtls_sha256_ret(key, keyLength, confirmation, 0) != 0 ||
        mbedtls_sha256_ret(confirmation, 32, expected, 0) != 0) {
        return VC_EC_FAILED;
    }
    // Compared in constant time, so the time of a refusal says nothing about
    // how much of the value was right.
    int different = mbedtls_ct_memcmp(clientConfirmation, expected, sizeof(expected));
    mbedtls_platform_zeroize(expected, sizeof(expected));
    return different == 0 ? VC_EC_OK : VC_EC_ACCESS_DENIED;
}

void vm_mbedtls_spake2_init(struct vp_platform* pl)
{
    pl->spake2.calculateKey = &vm_mbedtls_spake2_calculate_key;
    pl->spake2.keyConfirmation = &vm_mbedtls_spake2_key_confirmation;
}
