#pragma once
// The client side of the SPAKE2 password authentication for tests, over
// mbedtls: T = x*G + w*M, K = x*(S - w*N), the transcript key and both
// confirmation values, and the step-1 CBOR body.

#include <cstdint>
#include <string>
#include <vector>

namespace velto_test {

using Bytes = std::vector<uint8_t>;

class Spake2TestClient {
public:
    explicit Spake2TestClient(const std::string& password);
    // T, uncompressed; empty when the set-up failed.
    const Bytes& T() const { return T_; }
    // From the device's S and both fingerprints (32 bytes each); false for a bad S.
    bool finish(const Bytes& S, const Bytes& clientFingerprint, const Bytes& deviceFingerprint);
    const Bytes& key() const { return key_; }
    // SHA-256(SHA-256(key)), what the client sends in step 2.
    Bytes clientConfirmation() const;
    // SHA-256(key), what the device answers.
    Bytes deviceConfirmation() const;

private:
    Bytes w_;  // SHA-256 of the password
    Bytes x_;
    Bytes T_;
    Bytes key_;
};

Bytes sha256(const Bytes& data);
Bytes fromHex(const std::string& hex);
// {"Username": username, "T": T} as a definite map.
Bytes step1Body(const std::string& username, const Bytes& T);

}  // namespace velto_test
