#pragma once
// Helpers shared by the tests that run the client library against a real
// device runtime on loopback.

#include <test_support/loopback_device.h>

#include <velto_device.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

namespace velto::integration {

// Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo of a PEM private key,
// computed here with OpenSSL alone so that neither side's own fingerprint code
// is trusted by the comparison.
inline std::string publicKeySha256(const std::string& privateKeyPem)
{
    BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
        return "";
    }
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    if (length <= 0) {
        return "";
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

using velto_test::LoopbackDevice;

} // namespace velto::integration
