#pragma once
// Helpers shared by the tests that run the client library against a real
// device runtime on loopback.

#include <test_support/device_fixture.h>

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

// A device started through its C interface on a free local port, keeping the
// text of its private key for the fingerprint checks.
struct LoopbackDevice {
    VeltoDevice* device = nullptr;
    VeltoDeviceFuture* future = nullptr;
    std::string privateKey;
    uint16_t localPort = 0;

    LoopbackDevice()
    {
        device = velto_device_new();
        if (device == nullptr) {
            return;
        }
        future = velto_device_future_new(device);
        char* key = nullptr;
        velto_device_create_private_key(device, &key);
        privateKey = key != nullptr ? key : "";
        velto_device_set_private_key(device, key);
        velto_device_string_free(key);
        velto_device_set_product_id(device, "pr-loop");
        velto_device_set_device_id(device, "de-loop");
        localPort = velto_test::freeUdpPort();
        velto_device_set_local_port(device, localPort);
        velto_device_set_p2p_port(device, 0);
    }
    ~LoopbackDevice()
    {
        if (device == nullptr) {
            return;
        }
        velto_device_stop(device);
        velto_device_future_free(future);
        velto_device_free(device);
    }
    LoopbackDevice(const LoopbackDevice&) = delete;
    LoopbackDevice& operator=(const LoopbackDevice&) = delete;

    VeltoDeviceError start()
    {
        velto_device_start(device, future);
        return velto_test::FutureWaiter(future).wait();
    }
    std::string clientFingerprint(VeltoDeviceConnectionRef ref)
    {
        char* text = nullptr;
        if (velto_device_connection_get_client_fingerprint(device, ref, &text) != VELTO_DEVICE_OK) {
            return "";
        }
        std::string copy = text != nullptr ? text : "";
        velto_device_string_free(text);
        return copy;
    }
    std::string ownFingerprint()
    {
        char* text = nullptr;
        if (velto_device_get_device_fingerprint(device, &text) != VELTO_DEVICE_OK) {
            return "";
        }
        std::string copy = text != nullptr ? text : "";
        velto_device_string_free(text);
        return copy;
    }
};

} // namespace velto::integration
