/*
 * Checks how an ECDSA signing key made from the device's parsed key shares its precomputed table
 * with peer keys. The fixture seeds a random generator and parses a fresh device key; the test
 * derives the signing key, signs a hash, and verifies it with both the parsed key and a converted
 * certificate key. It then tries the refusals: a second conversion, another curve, and a source
 * key of the wrong kind.
 */
#include "device_key_pair.hpp"

#include <modules/mbedtls/vm_mbedtls_ecdsa_keys.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/x509_crt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class EcdsaKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The contexts are initialised ahead of the assertions that can fail, because TearDown
        // runs even after a failed SetUp and frees them all.
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
        mbedtls_pk_init(&parsed);
        mbedtls_pk_init(&signing);
        // The length includes the terminating zero, which Mbed TLS requires for PEM text.
        ASSERT_EQ(mbedtls_pk_parse_key(&parsed, (const unsigned char*)device.key, strlen(device.key) + 1, nullptr, 0),
                  0);
    }
    void TearDown() override
    {
        mbedtls_pk_free(&signing);
        mbedtls_pk_free(&parsed);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    std::vector<unsigned char> sign(mbedtls_pk_context* key, const unsigned char* hash)
    {
        // The DER form of an ECDSA signature varies in length, so the buffer starts at the maximum
        // and is cut to what was written.
        std::vector<unsigned char> signature(MBEDTLS_ECDSA_MAX_LEN);
        size_t length = 0;
        EXPECT_EQ(mbedtls_pk_sign(key, MBEDTLS_MD_SHA256, hash, 32, signature.data(), &length,
                                  mbedtls_ctr_drbg_random, &drbg),
                  0);
        signature.resize(length);
        return signature;
    }
    // The device's public key as a peer would parse it, from its certificate.
    void peerKey(mbedtls_x509_crt* crt)
    {
        // The caller frees the certificate. A failed assertion here returns from this helper only,
        // not from the test.
        mbedtls_x509_crt_init(crt);
        ASSERT_EQ(mbedtls_x509_crt_parse(crt, (const unsigned char*)device.cert, strlen(device.cert) + 1), 0);
    }

    velto_test::DeviceKeyPair device;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context parsed;
    mbedtls_pk_context signing;
};

// The signing key keeps its table from the first signature on; a peer key on
// its curve gets a copy and checks signatures as the parsed key does, and a
// key on another curve is left alone.
TEST_F(EcdsaKeys, SigningKeyKeepsItsTableAndPeerKeysVerifyWithACopy)
{
    ASSERT_EQ(vm_mbedtls_ecdsa_signing_key(&parsed, &signing, mbedtls_ctr_drbg_random, &drbg), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&signing), MBEDTLS_PK_ECDSA);
    const mbedtls_ecp_group* ours = &mbedtls_pk_ec(signing)->grp;
    ASSERT_NE(ours->T, nullptr);
    // The source key keeps its plain type, so below it can verify independently and later serve as
    // a key of the wrong kind.
    EXPECT_EQ(mbedtls_pk_get_type(&parsed), MBEDTLS_PK_ECKEY);

    unsigned char hash[32];
    memset(hash, 0x42, sizeof(hash));
    std::vector<unsigned char> signature = sign(&signing, hash);
    EXPECT_EQ(mbedtls_pk_verify(&parsed, MBEDTLS_MD_SHA256, hash, 32, signature.data(), signature.size()), 0);

    mbedtls_x509_crt crt;
    peerKey(&crt);
    ASSERT_EQ(vm_mbedtls_ecdsa_verifying_key(&crt.pk, &signing), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_ECDSA);
    const mbedtls_ecp_group* copy = &mbedtls_pk_ec(crt.pk)->grp;
    ASSERT_NE(copy->T, nullptr);
    // Equal pointers would mean one table with two owners, freed twice.
    EXPECT_NE(copy->T, ours->T);
    EXPECT_EQ(copy->T_size, ours->T_size);
    EXPECT_EQ(mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash, 32, signature.data(), signature.size()), 0);
    std::vector<unsigned char> tampered = signature;
    // The last byte belongs to the signature's second integer, so the DER structure stays intact
    // and the check fails on the value, not on parsing.
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_NE(mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash, 32, tampered.data(), tampered.size()), 0);
    // The first byte goes from 0x42 to 0x43 while the signature is the good one, so a mismatched
    // hash alone must fail.
    hash[0] ^= 1;
    EXPECT_NE(mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash, 32, signature.data(), signature.size()), 0);
    // Converted once only.
    EXPECT_NE(vm_mbedtls_ecdsa_verifying_key(&crt.pk, &signing), 0);
    mbedtls_x509_crt_free(&crt);  // frees the copy, not the signing key's table
    EXPECT_NE(ours->T, nullptr);

    mbedtls_pk_context other;
    mbedtls_pk_init(&other);
    ASSERT_EQ(mbedtls_pk_setup(&other, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
    // The key has the right type but lies on P-384, so only the curve can be the reason for the
    // refusal.
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP384R1, mbedtls_pk_ec(other), mbedtls_ctr_drbg_random, &drbg), 0);
    EXPECT_NE(vm_mbedtls_ecdsa_verifying_key(&other, &signing), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&other), MBEDTLS_PK_ECKEY);
    mbedtls_ecp_group group;
    mbedtls_ecp_group_init(&group);
    ASSERT_EQ(mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP384R1), 0);
    EXPECT_NE(vm_mbedtls_ecdsa_share_table(&group, &signing), 0);
    // A refused share must leave the group without a table, since one for another curve would give
    // wrong points.
    EXPECT_EQ(group.T, nullptr);
    mbedtls_ecp_group_free(&group);
    mbedtls_pk_free(&other);

    // Without a signing key of its own kind nothing is shared.
    mbedtls_x509_crt again;
    // A fresh certificate is needed, as the first one's key was converted and freed.
    peerKey(&again);
    EXPECT_NE(vm_mbedtls_ecdsa_verifying_key(&again.pk, &parsed), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&again.pk), MBEDTLS_PK_ECKEY);
    mbedtls_x509_crt_free(&again);
}

}  // namespace
