#include <common/velto_common_keyed_hash.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The published test vectors of SipHash-2-4: key 00 01 .. 0f, messages
// 00 01 .. (n - 1), covering the empty message, a whole word and a tail.
TEST(KeyedHash, MatchesThePublishedVectors)
{
    uint8_t keyBytes[16];
    uint8_t message[16];
    for (uint8_t i = 0; i < 16; i++) {
        keyBytes[i] = i;
        message[i] = i;
    }
    const velto_common_hash_key key = velto_common_hash_key_from(keyBytes);
    struct Vector {
        size_t length;
        uint64_t hash;
    };
    const Vector vectors[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {8, 0x93f5f5799a932462ull},
        {15, 0xa129ca6149be45e5ull},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(velto_common_keyed_hash(&key, message, v.length), v.hash) << v.length;
    }
}

}  // namespace
