/*
 * Makes elliptic curve signing and verifying cheaper by keeping and reusing the generator's
 * precomputed table. A parsed key of the generic EC type is turned into an ECDSA one, because
 * mbedtls signs and verifies with the generic type through a temporary copy and loses the table
 * each time. vm_mbedtls_ecdsa_signing_key must run first: its key holds the table that the other
 * two functions copy.
 */
#include "vm_mbedtls_ecdsa_keys.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/error.h>
#include <mbedtls/platform.h>

#include <string.h>

int vm_mbedtls_ecdsa_signing_key(const mbedtls_pk_context* parsed, mbedtls_pk_context* out,
                                 int (*f_rng)(void*, unsigned char*, size_t), void* p_rng)
{
    // Done before the type check, so out can be passed to mbedtls_pk_free whatever is returned.
    mbedtls_pk_init(out);
    if (mbedtls_pk_get_type(parsed) != MBEDTLS_PK_ECKEY) {
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    }
    int ret = mbedtls_pk_setup(out, mbedtls_pk_info_from_type(MBEDTLS_PK_ECDSA));
    if (ret == 0) {
        ret = mbedtls_ecdsa_from_keypair(mbedtls_pk_ec(*out), mbedtls_pk_ec(*parsed));
    }
    if (ret == 0) {
        // The first signature computes the table, which the group keeps.
        unsigned char hash[32];
        // The hash is a throwaway value and the signature is discarded; only the table left in the
        // group matters.
        memset(hash, 0x5A, sizeof(hash));
        unsigned char signature[MBEDTLS_ECDSA_MAX_LEN];
        size_t length = 0;
        ret = mbedtls_pk_sign(out, MBEDTLS_MD_SHA256, hash, sizeof(hash), signature, &length, f_rng, p_rng);
    }
    if (ret != 0) {
        mbedtls_pk_free(out);
        mbedtls_pk_init(out);
    }
    return ret;
}

// A copy of the source group's generator table for the target group, which
// owns it from then on.
static int copy_table(mbedtls_ecp_group* target, const mbedtls_ecp_group* source)
{
    // Allocated with mbedtls's own allocator, since mbedtls_ecp_group_free releases the table.
    // Each group needs its own copy, or the same table would be freed twice.
    mbedtls_ecp_point* table = (mbedtls_ecp_point*)mbedtls_calloc(source->T_size, sizeof(mbedtls_ecp_point));
    if (table == nullptr) {
        return MBEDTLS_ERR_ECP_ALLOC_FAILED;
    }
    int ret = 0;
    for (size_t i = 0; i < source->T_size; i++) {
        // Goes on initialising points after a failed copy, so the clean-up below can free all of
        // them.
        mbedtls_ecp_point_init(&table[i]);
        if (ret == 0) {
            ret = mbedtls_ecp_copy(&table[i], &source->T[i]);
        }
    }
    if (ret != 0) {
        for (size_t i = 0; i < source->T_size; i++) {
            mbedtls_ecp_point_free(&table[i]);
        }
        mbedtls_free(table);
        return ret;
    }
    target->T = table;
    target->T_size = source->T_size;
    return 0;
}

// The signing key's group when its table can serve a group of that curve.
static const mbedtls_ecp_group* table_source(mbedtls_ecp_group_id id, const mbedtls_pk_context* signingKey)
{
    if (mbedtls_pk_get_type(signingKey) != MBEDTLS_PK_ECDSA) {
        return nullptr;
    }
    const mbedtls_ecp_group* ours = &mbedtls_pk_ec(*signingKey)->grp;
    // The table holds multiples of one curve's generator, so it serves only a group with the same
    // id.
    return ours->id == id && ours->T != nullptr && ours->T_size > 0 ? ours : nullptr;
}

int vm_mbedtls_ecdsa_share_table(mbedtls_ecp_group* group, const mbedtls_pk_context* signingKey)
{
    const mbedtls_ecp_group* ours = table_source(group->id, signingKey);
    // A group that already has a table is refused, as replacing it would leak the old one.
    if (ours == nullptr || group->T != nullptr) {
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    return copy_table(group, ours);
}

// Replaces peer only when every step has worked: a P-384 peer with a P-256 signing key gives a
// type mismatch, and peer stays as it was.
int vm_mbedtls_ecdsa_verifying_key(mbedtls_pk_context* peer, const mbedtls_pk_context* signingKey)
{
    if (mbedtls_pk_get_type(peer) != MBEDTLS_PK_ECKEY ||
        table_source(mbedtls_pk_ec(*peer)->grp.id, signingKey) == nullptr) {
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    }
    mbedtls_pk_context converted;
    mbedtls_pk_init(&converted);
    int ret = mbedtls_pk_setup(&converted, mbedtls_pk_info_from_type(MBEDTLS_PK_ECDSA));
    if (ret == 0) {
        ret = mbedtls_ecdsa_from_keypair(mbedtls_pk_ec(converted), mbedtls_pk_ec(*peer));
    }
    if (ret == 0) {
        ret = vm_mbedtls_ecdsa_share_table(&mbedtls_pk_ec(converted)->grp, signingKey);
    }
    if (ret != 0) {
        mbedtls_pk_free(&converted);
        return ret;
    }
    // The struct copy below hands the converted key's memory to peer, so converted must not be
    // freed after it.
    mbedtls_pk_free(peer);
    *peer = converted;
    return 0;
}
