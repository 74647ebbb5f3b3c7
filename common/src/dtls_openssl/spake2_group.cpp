/*
 * Does the P-256 arithmetic for SPAKE2: random scalars with their points, sums of two multiples,
 * negated products modulo the group order, and conversion to and from bytes. The constructor loads
 * the curve and decodes M and N, and sets valid only if all of that worked; the scalar and point
 * arithmetic refuses to run otherwise. The methods share one BN_CTX as scratch space, so an object
 * must not be used by two threads at once. Failures are reported by return value, and OpenSSL's
 * error queue is emptied.
 */
#include "spake2_group.hpp"

#include "key_material.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <array>

namespace velto {

namespace {

// The P-256 points M and N of SPAKE2, uncompressed.
constexpr std::array<uint8_t, 65> kM = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f,
    0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e,
    0x5c, 0x7b, 0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20,
};
constexpr std::array<uint8_t, 65> kN = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49,
    0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6,
    0x4d, 0x9b, 0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7,
};

// Lets a failing step clean the error queue and return in one statement, so stale errors do not
// confuse a later OpenSSL call.
bool fail()
{
    ERR_clear_error();
    return false;
}

} // namespace

Spake2Group::Spake2Group()
{
    group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    bnCtx = BN_CTX_new();
    if (group == nullptr || bnCtx == nullptr) {
        ERR_clear_error();
        return;
    }
    M = EC_POINT_new(group);
    N = EC_POINT_new(group);
    // decodePoint runs before valid is set, which is why it tests the group instead.
    if (M != nullptr && N != nullptr && decodePoint(M, kM) && decodePoint(N, kN)) {
        valid = true;
    } else {
        ERR_clear_error();
    }
}

Spake2Group::~Spake2Group()
{
    EC_POINT_free(N);
    EC_POINT_free(M);
    BN_CTX_free(bnCtx);
    EC_GROUP_free(group);
}

bool Spake2Group::generateRandom(BIGNUM* x, EC_POINT* X)
{
    if (!valid) {
        return false;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // The range includes zero, which would give the point at infinity, so zero is drawn again. The
    // scalar ends up between 1 and the order minus 1.
    do {
        if (BN_priv_rand_range(x, order) != 1) {
            return fail();
        }
    } while (BN_is_zero(x));
    if (EC_POINT_mul(group, X, x, nullptr, nullptr, bnCtx) != 1) {
        return fail();
    }
    return true;
}

// Computes a*P + b*Q. out is written before Q is read, so the two must not be the same point. A
// sum at infinity counts as failure, and out may have changed even then.
bool Spake2Group::mulAdd(EC_POINT* out, const BIGNUM* a, const EC_POINT* P, const BIGNUM* b, const EC_POINT* Q)
{
    if (!valid) {
        return false;
    }
    EC_POINT* temporary = EC_POINT_new(group);
    bool ok = temporary != nullptr && EC_POINT_mul(group, out, nullptr, P, a, bnCtx) == 1 &&
              EC_POINT_mul(group, temporary, nullptr, Q, b, bnCtx) == 1 &&
              EC_POINT_add(group, out, out, temporary, bnCtx) == 1 && EC_POINT_is_at_infinity(group, out) == 0;
    EC_POINT_free(temporary);
    return ok ? true : fail();
}

bool Spake2Group::negMulModOrder(BIGNUM* out, const BIGNUM* a, const BIGNUM* b)
{
    if (!valid) {
        return false;
    }
    if (BN_mul(out, a, b, bnCtx) != 1) {
        return fail();
    }
    // Flips the sign, then brings the result back into 0 to order - 1. With an order of 7, a = 2
    // and b = 3 give 6, then -6, then 1.
    BN_set_negative(out, !BN_is_negative(out));
    if (BN_nnmod(out, out, EC_GROUP_get0_order(group), bnCtx) != 1) {
        return fail();
    }
    return true;
}

BIGNUM* Spake2Group::newBignum()
{
    return BN_new();
}

EC_POINT* Spake2Group::newPoint()
{
    return group != nullptr ? EC_POINT_new(group) : nullptr;
}

// The digest is read as a big-endian number and not reduced, so it can exceed the group order. The
// caller owns the result, which is null on failure.
BIGNUM* Spake2Group::passwordToScalar(const std::string& password)
{
    Sha256Digest h = sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    BIGNUM* w = BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr);
    // The digest is as sensitive as the password, so the stack copy is wiped.
    OPENSSL_cleanse(h.data(), h.size());
    if (w == nullptr) {
        ERR_clear_error();
    }
    return w;
}

bool Spake2Group::decodePoint(EC_POINT* point, std::span<const uint8_t> bytes)
{
    if (group == nullptr) {
        return false;
    }
    // OpenSSL also rejects coordinates that are not on the curve. Infinity has a valid encoding,
    // so it is tested separately below.
    if (EC_POINT_oct2point(group, point, bytes.data(), bytes.size(), bnCtx) != 1) {
        return fail();
    }
    return EC_POINT_is_at_infinity(group, point) == 0;
}

bool Spake2Group::encodePoint(const EC_POINT* point, std::vector<uint8_t>& out)
{
    if (group == nullptr) {
        return false;
    }
    // Without a buffer the call just returns the length, 65 bytes for a finite point. The encoding
    // is appended, and a failure restores the old size of out.
    std::size_t length = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bnCtx);
    if (length == 0) {
        return fail();
    }
    std::size_t oldSize = out.size();
    out.resize(oldSize + length);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data() + oldSize, length, bnCtx) !=
        length) {
        out.resize(oldSize);
        return fail();
    }
    return true;
}

std::size_t appendBignum(const BIGNUM* x, std::vector<uint8_t>& out)
{
    // Rounds bits up to whole bytes: 256 has 9 bits and takes 2. Leading zeros are not written, so
    // the length varies and zero appends nothing; the returned count tells the caller.
    std::size_t length = static_cast<std::size_t>((BN_num_bits(x) + 7) / 8);
    std::size_t oldSize = out.size();
    out.resize(oldSize + length);
    return static_cast<std::size_t>(BN_bn2bin(x, out.data() + oldSize));
}

} // namespace velto
