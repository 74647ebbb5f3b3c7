#pragma once
// The P-256 group of SPAKE2 password authentication with its fixed points M and N.

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velto {

class Spake2Group {
public:
    Spake2Group();
    ~Spake2Group();
    Spake2Group(const Spake2Group&) = delete;
    Spake2Group& operator=(const Spake2Group&) = delete;

    // Random x in [1, n) and X = x*G.
    bool generateRandom(BIGNUM* x, EC_POINT* X);
    // out = a*P + b*Q. A result at infinity is refused: as a shared point it
    // would give a key that does not depend on the password.
    bool mulAdd(EC_POINT* out, const BIGNUM* a, const EC_POINT* P, const BIGNUM* b, const EC_POINT* Q);
    // out = -(a*b) mod n, in [0, n).
    bool negMulModOrder(BIGNUM* out, const BIGNUM* a, const BIGNUM* b);

    // New objects belong to the caller.
    BIGNUM* newBignum();
    EC_POINT* newPoint();
    // SHA-256 of the password as a big-endian number, not reduced modulo n.
    BIGNUM* passwordToScalar(const std::string& password);

    // Refuses encodings that are malformed, off the curve or at infinity.
    bool decodePoint(EC_POINT* point, std::span<const uint8_t> bytes);
    // Appends the 65-byte uncompressed encoding.
    bool encodePoint(const EC_POINT* point, std::vector<uint8_t>& out);

    bool valid = false;
    EC_GROUP* group = nullptr;
    BN_CTX* bnCtx = nullptr;
    EC_POINT* M = nullptr;
    EC_POINT* N = nullptr;
};

// Appends the minimal big-endian bytes of x (nothing for 0); returns their count.
std::size_t appendBignum(const BIGNUM* x, std::vector<uint8_t>& out);

} // namespace velto
