#pragma once
// Two OpenSSL DTLS engines wired back to back in memory, for tests and benches.

#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/openssl_dtls.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto::testing {

inline const char* kDeviceCipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";

struct KeyPair {
    std::string key;
    std::string certificate;

    static KeyPair make()
    {
        KeyPair k;
        k.key = createPrivateKey();
        k.certificate = createSelfSignedCertificate(k.key).value_or("");
        return k;
    }
    Fingerprint fingerprint() const { return fingerprintFromCertificate(certificate).value_or(Fingerprint{}); }
};

inline OpenSSLDtlsOptions deviceOptions(int role, const KeyPair& keys)
{
    OpenSSLDtlsOptions o;
    o.role = role;
    o.certificate = keys.certificate;
    o.privateKey = keys.key;
    o.alpnProtocols = {"v5"};
    o.sni = role == 1 ? "" : "device";
    o.cipherList = kDeviceCipherList;
    return o;
}

inline std::span<const uint8_t> recordOf(const OpenSSLDtls::Buffer& packet)
{
    return std::span<const uint8_t>(*packet).subspan(OpenSSLDtls::kHeadroom);
}

// Steps the handshake of both engines until both report Ok or one fails, all
// at one time so that no retransmission falls due. Returns the number of
// flights exchanged, or -1 on failure.
inline int runHandshake(OpenSSLDtls& client, OpenSSLDtls& server, int maxFlights = 20,
                        OpenSSLDtls::TimePoint now = OpenSSLDtls::TimePoint(std::chrono::hours(1)))
{
    OpenSSLDtlsResult c = client.handshake({}, now);
    OpenSSLDtlsResult s = OpenSSLDtlsResult::WantMore;
    for (int flight = 0; flight < maxFlights; flight++) {
        if (c == OpenSSLDtlsResult::Ok && s == OpenSSLDtlsResult::Ok) {
            return flight;
        }
        bool moved = false;
        for (auto& p : client.takeOutgoingPackets()) {
            s = server.handshake(recordOf(p), now);
            moved = true;
        }
        for (auto& p : server.takeOutgoingPackets()) {
            c = client.handshake(recordOf(p), now);
            moved = true;
        }
        if (c > OpenSSLDtlsResult::WantMore || s > OpenSSLDtlsResult::WantMore || !moved) {
            return (c == OpenSSLDtlsResult::Ok && s == OpenSSLDtlsResult::Ok) ? flight : -1;
        }
    }
    return -1;
}

} // namespace velto::testing
