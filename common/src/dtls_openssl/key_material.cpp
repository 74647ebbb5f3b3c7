/*
 * Creates and parses PEM keys and certificates and computes SHA-256 fingerprints of public keys
 * with OpenSSL. A key from createPrivateKey feeds createSelfSignedCertificate, whose PEM text can
 * then be fingerprinted. The functions share OpenSSL's error queue of the calling thread: the two
 * creators clear it when they fail, while the parsers leave their errors there for the caller to
 * log or clear.
 */
#include "key_material.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <vector>

namespace velto {

namespace {

struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct ExtensionDeleter {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// The BIO keeps ownership of the bytes it points to, so they are copied out before it is freed. An
// empty BIO gives an empty string.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(length));
}

// The BIO reads the string's own memory without copying it, so text must outlive the result.
BioPtr readOnlyBio(const std::string& text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

} // namespace

// Returns the PEM text of a new P-256 key, or an empty string on failure.
std::string createPrivateKey()
{
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    std::string text = bioText(bio.get());
    if (text.empty()) {
        ERR_clear_error();
    }
    return text;
}

std::optional<std::string> createSelfSignedCertificate(const std::string& privateKeyPem)
{
    EvpPkeyPtr key = parsePrivateKey(privateKeyPem);
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));

    // Points into the certificate and must not be freed. The name is filled in before it is copied
    // as issuer, which makes the two equal.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Version numbers start at 0, so 2 means X.509 v3, which extensions require. Signing comes
    // last because the signature covers all the other fields; it returns a size, hence > 0 instead
    // of == 1. The fixed validity dates make the result independent of the clock.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("velto"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), subject) == 1 &&
              ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20010101000000Z") == 1 &&
              ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20491231235959Z") == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1 && ext != nullptr &&
              X509_add_ext(cert.get(), ext.get(), -1) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string text = bioText(bio.get());
    if (text.empty()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return text;
}

std::optional<Fingerprint> fingerprintFromPublicKey(EVP_PKEY* key)
{
    // The first call only measures and the second writes; a P-256 key takes 91 bytes. Because the
    // digest covers just the public key, a new certificate for the same key keeps its fingerprint.
    int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> der(static_cast<std::size_t>(length), 0);
    // i2d_PUBKEY moves the pointer past what it wrote, so it gets a copy.
    uint8_t* out = der.data();
    if (i2d_PUBKEY(key, &out) != length) {
        return std::nullopt;
    }
    return sha256(der);
}

std::optional<Fingerprint> fingerprintFromCertificate(X509* certificate)
{
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        return std::nullopt;
    }
    return fingerprintFromPublicKey(key);
}

std::optional<Fingerprint> fingerprintFromCertificate(const std::string& certificatePem)
{
    X509Ptr cert = parseCertificate(certificatePem);
    // Keeps a failed parse from showing up in a later, unrelated error log.
    ERR_clear_error();
    if (!cert) {
        return std::nullopt;
    }
    return fingerprintFromCertificate(cert.get());
}

X509Ptr parseCertificate(const std::string& certificatePem)
{
    BioPtr bio = readOnlyBio(certificatePem);
    if (!bio) {
        return nullptr;
    }
    // The parsed certificate has its own memory; neither the BIO nor the text is needed
    // afterwards. Malformed text gives null.
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr parsePrivateKey(const std::string& privateKeyPem)
{
    BioPtr bio = readOnlyBio(privateKeyPem);
    if (!bio) {
        return nullptr;
    }
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Sha256Digest sha256(std::span<const uint8_t> data)
{
    // Callers treat the digest as always available; a failing primitive leaves zeros.
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Unlike sha256, throws when the primitive fails or reports a length other than the digest's 32
// bytes.
Sha256Digest sha256Checked(std::span<const uint8_t> data)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

void logOpenSSLError(const std::shared_ptr<log::Logger>& logger, const char* module, const std::string& step)
{
    // Each call removes the oldest entry, so the loop empties the queue and the next failure logs
    // only its own errors. With nothing queued, the step is still logged as failed.
    unsigned long error = ERR_get_error();
    if (error == 0) {
        VELTO_LOG_DEBUG(logger, module, "{} failed", step);
        return;
    }
    while (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof(text));
        VELTO_LOG_DEBUG(logger, module, "{}: {}", step, text);
        error = ERR_get_error();
    }
}

} // namespace velto
