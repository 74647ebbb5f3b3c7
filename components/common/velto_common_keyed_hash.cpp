/*
 * Computes a 64-bit keyed hash by mixing the key into four state words, absorbing the data in
 * 8-byte little-endian words, and folding the state after the closing rounds.
 */
#include "velto_common_keyed_hash.h"

namespace {

// Goes from the highest byte down, so p[0] ends up lowest; bytes 01 02 give 0x0201. With n = 0 it
// reads nothing and returns 0; n must not exceed 8.
uint64_t read_le64(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) {
        v = v << 8 | p[i];
    }
    return v;
}

uint64_t rotl(uint64_t x, int b)
{
    return x << b | x >> (64 - b);
}

void sip_rounds(uint64_t* v, int rounds)
{
    for (int i = 0; i < rounds; i++) {
        v[0] += v[1];
        v[1] = rotl(v[1], 13);
        v[1] ^= v[0];
        v[0] = rotl(v[0], 32);
        v[2] += v[3];
        v[3] = rotl(v[3], 16);
        v[3] ^= v[2];
        v[0] += v[3];
        v[3] = rotl(v[3], 21);
        v[3] ^= v[0];
        v[2] += v[1];
        v[1] = rotl(v[1], 17);
        v[1] ^= v[2];
        v[2] = rotl(v[2], 32);
    }
}

}  // namespace

struct velto_common_hash_key velto_common_hash_key_from(const uint8_t* bytes)
{
    struct velto_common_hash_key key = {{read_le64(bytes, 8), read_le64(bytes + 8, 8)}};
    return key;
}

uint64_t velto_common_keyed_hash(const struct velto_common_hash_key* key, const uint8_t* data, size_t length)
{
    const uint64_t* k = key->k;
    uint64_t v[4] = {k[0] ^ 0x736f6d6570736575ull, k[1] ^ 0x646f72616e646f6dull, k[0] ^ 0x6c7967656e657261ull,
                     k[1] ^ 0x7465646279746573ull};
    size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = read_le64(data + i, 8);
        v[3] ^= m;
        sip_rounds(v, 2);
        v[0] ^= m;
    }
    // The tail holds at most 7 bytes, leaving the top byte for length modulo 256: 15 bytes give
    // whole = 8, a 7-byte tail and 0x0f on top.
    uint64_t last = (uint64_t)length << 56 | read_le64(data + whole, length - whole);
    v[3] ^= last;
    sip_rounds(v, 2);
    v[0] ^= last;
    v[2] ^= 0xff;
    sip_rounds(v, 4);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}
