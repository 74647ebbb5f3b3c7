#pragma once
// Key material of the peers: P-256 private keys, self-signed certificates and
// SHA-256 fingerprints of public keys.

#include <util/logger.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velto {

using Fingerprint = std::array<uint8_t, 32>;
using Sha256Digest = std::array<uint8_t, 32>;

struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// A new P-256 key as one unencrypted PEM block in the traditional EC form;
// empty text on failure.
std::string createPrivateKey();

// A self-signed certificate (PEM) for the key; empty on failure.
std::optional<std::string> createSelfSignedCertificate(const std::string& privateKeyPem);

// SHA-256 of the DER SubjectPublicKeyInfo.
std::optional<Fingerprint> fingerprintFromPublicKey(EVP_PKEY* key);
std::optional<Fingerprint> fingerprintFromCertificate(X509* certificate);
std::optional<Fingerprint> fingerprintFromCertificate(const std::string& certificatePem);

// The OpenSSL reason of a failure stays in the error queue for the caller.
X509Ptr parseCertificate(const std::string& certificatePem);
EvpPkeyPtr parsePrivateKey(const std::string& privateKeyPem);

Sha256Digest sha256(std::span<const uint8_t> data);
// Throws std::runtime_error("SHA-256 failed") when the digest primitive fails.
Sha256Digest sha256Checked(std::span<const uint8_t> data);

// Logs and empties OpenSSL's error queue at debug level.
void logOpenSSLError(const std::shared_ptr<log::Logger>& logger, const char* module, const std::string& step);

} // namespace velto
