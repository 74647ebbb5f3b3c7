/*
 * Computes the client's half of a password-based key exchange on P-256. The constructor draws a
 * secret and produces T, which step1Body packs for sending; finish then turns the device's S into
 * the shared key, and the confirmations are hashes of that key. Between the two steps only byte
 * strings are kept, and each step builds its own Group with curve, fixed points and random
 * generator.
 */
#include "spake2_test_client.h"

#include "cbor_bytes.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha256.h>

#include <cstring>

namespace velto_test {

namespace {

// Both sides must use the same M and N, or their keys will differ.
const char* M_HEX =
    "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0"
    "ca547d55a12e2d20";
const char* N_HEX =
    "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b4907d60aa6bfade45008a636337f5168c64d9bd36034808cd5"
    "64490b1e656edbe7";

struct Group {
    mbedtls_ecp_group grp;
    mbedtls_ecp_point M, N;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Group()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_ecp_point_init(&M);
        mbedtls_ecp_point_init(&N);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
        // The curve has to be loaded first, because reading a point depends on it.
        Bytes m = fromHex(M_HEX), n = fromHex(N_HEX);
        mbedtls_ecp_point_read_binary(&grp, &M, m.data(), m.size());
        mbedtls_ecp_point_read_binary(&grp, &N, n.data(), n.size());
    }
    ~Group()
    {
        mbedtls_ecp_point_free(&M);
        mbedtls_ecp_point_free(&N);
        mbedtls_ecp_group_free(&grp);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    Bytes write(const mbedtls_ecp_point* p)
    {
        // An uncompressed point takes 1 + 32 + 32 = 65 bytes; the point at infinity takes one, so
        // the buffer is cut to the written length.
        Bytes out(65);
        size_t n = 0;
        mbedtls_ecp_point_write_binary(&grp, p, MBEDTLS_ECP_PF_UNCOMPRESSED, &n, out.data(), out.size());
        out.resize(n);
        return out;
    }
};

// Puts a 4-byte big-endian length before the item, so a 32-byte one starts with 00 00 00 20.
// Without it, different splits of the same bytes would hash alike.
void appendItem(Bytes& out, const Bytes& item)
{
    uint32_t n = (uint32_t)item.size();
    out.push_back((uint8_t)(n >> 24));
    out.push_back((uint8_t)(n >> 16));
    out.push_back((uint8_t)(n >> 8));
    out.push_back((uint8_t)n);
    out.insert(out.end(), item.begin(), item.end());
}

}  // namespace

Bytes sha256(const Bytes& data)
{
    Bytes out(32);
    mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
    return out;
}

Bytes fromHex(const std::string& hex)
{
    Bytes out;
    // Takes digits in pairs and drops an odd last one: "abc" gives the single byte 0xab. A pair
    // that does not start as a number makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

Bytes step1Body(const std::string& username, const Bytes& T)
{
    Bytes out;
    appendCborHead(out, 5, 2);
    // The map head announces two pairs, but this loop writes three text strings: first key, its
    // value, second key. The value of T follows as a byte string, major type 2.
    for (const std::string& key : {std::string("Username"), username, std::string("T")}) {
        appendCborHead(out, 3, key.size());
        for (char ch : key) {
            out.push_back((uint8_t)ch);
        }
    }
    appendCborHead(out, 2, T.size());
    for (uint8_t b : T) {
        out.push_back(b);
    }
    return out;
}

Spake2TestClient::Spake2TestClient(const std::string& password)
{
    w_ = sha256(Bytes(password.begin(), password.end()));
    Group g;
    mbedtls_mpi x, w, one;
    mbedtls_ecp_point X, T;
    mbedtls_mpi_init(&x);
    mbedtls_mpi_init(&w);
    mbedtls_mpi_init(&one);
    mbedtls_ecp_point_init(&X);
    mbedtls_ecp_point_init(&T);
    mbedtls_ecp_gen_keypair(&g.grp, &x, &X, mbedtls_ctr_drbg_random, &g.drbg);
    mbedtls_mpi_read_binary(&w, w_.data(), w_.size());
    // This N is the order of the curve's group, not the fixed point g.N.
    mbedtls_mpi_mod_mpi(&w, &w, &g.grp.N);
    mbedtls_mpi_lset(&one, 1);
    // muladd computes one*X + w*M, so the factor 1 makes it a plain addition of X. On failure T_
    // and x_ stay empty.
    if (mbedtls_ecp_muladd(&g.grp, &T, &one, &X, &w, &g.M) == 0) {
        T_ = g.write(&T);
        x_.resize(32);
        mbedtls_mpi_write_binary(&x, x_.data(), x_.size());
    }
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&w);
    mbedtls_mpi_free(&one);
    mbedtls_ecp_point_free(&X);
    mbedtls_ecp_point_free(&T);
}

bool Spake2TestClient::finish(const Bytes& Sbytes, const Bytes& clientFingerprint, const Bytes& deviceFingerprint)
{
    Group g;
    mbedtls_mpi x, w, t;
    mbedtls_ecp_point S, K;
    mbedtls_mpi_init(&x);
    mbedtls_mpi_init(&w);
    mbedtls_mpi_init(&t);
    mbedtls_ecp_point_init(&S);
    mbedtls_ecp_point_init(&K);
    mbedtls_mpi_read_binary(&x, x_.data(), x_.size());
    mbedtls_mpi_read_binary(&w, w_.data(), w_.size());
    mbedtls_mpi_mod_mpi(&w, &w, &g.grp.N);
    // K = x*S + (-x*w mod n)*N
    mbedtls_mpi_mul_mpi(&t, &x, &w);
    mbedtls_mpi_mod_mpi(&t, &t, &g.grp.N);
    // Subtracting from the order gives the negative as a positive scalar: with order 7, x = 2 and
    // w = 3, the product 6 becomes 1, and 6 + 1 is 0 mod 7.
    mbedtls_mpi_sub_mpi(&t, &g.grp.N, &t);
    // S is parsed and checked to lie on the curve before it is multiplied. If a step fails, the
    // later ones are skipped and key_ keeps its old value.
    bool ok = mbedtls_ecp_point_read_binary(&g.grp, &S, Sbytes.data(), Sbytes.size()) == 0 &&
              mbedtls_ecp_check_pubkey(&g.grp, &S) == 0 && mbedtls_ecp_muladd(&g.grp, &K, &x, &S, &t, &g.N) == 0;
    if (ok) {
        Bytes k = g.write(&K);
        size_t skip = 0;
        // The transcript takes the password hash without leading zero bytes, and not reduced by
        // the order: a hash starting 00 3f goes in as 31 bytes. The device must build the same
        // items in the same order to reach this key.
        while (skip < w_.size() && w_[skip] == 0) {
            skip++;
        }
        Bytes transcript;
        appendItem(transcript, clientFingerprint);
        appendItem(transcript, deviceFingerprint);
        appendItem(transcript, T_);
        appendItem(transcript, Sbytes);
        appendItem(transcript, k);
        appendItem(transcript, Bytes(w_.begin() + (long)skip, w_.end()));
        key_ = sha256(transcript);
    }
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&w);
    mbedtls_mpi_free(&t);
    mbedtls_ecp_point_free(&S);
    mbedtls_ecp_point_free(&K);
    return ok;
}

// Needs a successful finish first, since key_ is empty until then. The second hash keeps the
// client's message from revealing the value expected back from the device.
Bytes Spake2TestClient::clientConfirmation() const
{
    return sha256(sha256(key_));
}

Bytes Spake2TestClient::deviceConfirmation() const
{
    return sha256(key_);
}

}  // namespace velto_test
