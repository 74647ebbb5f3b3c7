/*
 * These tests pin the variable-length integer codec from both sides. Rows from a sample file and a
 * table of size limits are encoded and decoded, cut-off inputs must fail with zeroed outputs, and
 * encoding into a filled vector must append. Inputs are written as hex text, which fromHex turns
 * into bytes, so an expected value can be compared with the wire form by eye.
 */
#include <streaming_cpp/varint.hpp>

#include <gtest/gtest.h>
#include <testing/velto_test_vectors.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velto::streaming {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and drops an odd last one, so "80000" gives just 80 00. An empty
// string gives no bytes.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(Varint, PublishedSamplesDecode)
{
    std::filesystem::path file = std::filesystem::path(velto_test::vectorsDir()) / "varint-rfc9000.txt";
    std::ifstream in(file);
    ASSERT_TRUE(in) << "test vectors not found at " << file;
    int rows = 0;
    std::string line;
    // Each row holds the bytes in hex, the encoded length and the decimal value. Blank lines and
    // those starting with # are skipped.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string hex;
        unsigned length = 0;
        uint64_t expected = 0;
        ASSERT_TRUE(fields >> hex >> length >> expected) << line;
        Bytes bytes = fromHex(hex);
        // Starts at 1 so that an output left untouched cannot pass for a decoded 0.
        uint64_t value = 1;
        uint8_t decodedLength = 1;
        ASSERT_TRUE(Varint::decode(bytes, value, decodedLength)) << hex;
        EXPECT_EQ(value, expected) << hex;
        EXPECT_EQ(decodedLength, length) << hex;
        // The encoder writes the shortest form, which is the sample itself
        // unless the sample is a longer form on purpose.
        Bytes encoded;
        Varint::encode(encoded, expected);
        if (encoded.size() == bytes.size()) {
            EXPECT_EQ(encoded, bytes) << hex;
        } else {
            EXPECT_LT(encoded.size(), bytes.size()) << hex;
        }
        rows++;
    }
    // Without this, a file holding only comments would pass, because the loop would have checked
    // nothing.
    EXPECT_GE(rows, 5);
}

TEST(Varint, ShortestFormAtEveryBoundary)
{
    struct Case {
        uint64_t value;
        const char* hex;
    };
    // The values sit on both sides of each size change: 63 is the last one-byte value and 64 the
    // first of two bytes. For 300, hex 12c, the two-byte mark 4000 is added, which gives 412c.
    const Case cases[] = {
        {0, "00"},
        {37, "25"},
        {63, "3f"},
        {64, "4040"},
        {300, "412c"},
        {16383, "7fff"},
        {16384, "80004000"},
        {1073741823, "bfffffff"},
        {1073741824, "c000000040000000"},
        {(1ull << 62) - 2, "fffffffffffffffe"},
        {(1ull << 62) - 1, "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        Bytes encoded;
        Varint::encode(encoded, c.value);
        EXPECT_EQ(encoded, fromHex(c.hex)) << c.value;
        EXPECT_EQ(Varint::encodedLength(c.value), encoded.size()) << c.value;
        uint64_t value = 0;
        uint8_t length = 0;
        ASSERT_TRUE(Varint::decode(encoded, value, length)) << c.value;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(length, encoded.size());
    }
}

TEST(Varint, DecodeFailsOnShortInputAndIgnoresWhatFollows)
{
    // The first byte announces more bytes than follow: 40 wants two, c0 wants eight and bf wants
    // four. The outputs start at 99 to show that a failed decode really resets them.
    for (const char* hex : {"", "40", "c00102", "80000", "bfffff"}) {
        Bytes bytes = fromHex(hex);
        uint64_t value = 99;
        uint8_t length = 99;
        EXPECT_FALSE(Varint::decode(bytes, value, length)) << hex;
        EXPECT_EQ(value, 0u) << hex;
        EXPECT_EQ(length, 0u) << hex;
    }
    struct Case {
        const char* hex;
        uint64_t value;
        uint8_t length;
    };
    // Value 37 is read from its one, two, four and eight byte forms, two of them with trailing
    // bytes. The row of zeros ending in 25 decodes to 0 with length 1, since its first byte alone
    // is a complete integer.
    for (const Case& c : {Case{"25ffff", 37, 1}, Case{"4025", 37, 2}, Case{"80000025", 37, 4},
                          Case{"0000000000000025", 0, 1}, Case{"c00000000000002500", 37, 8}}) {
        Bytes bytes = fromHex(c.hex);
        uint64_t value = 0;
        uint8_t length = 0;
        ASSERT_TRUE(Varint::decode(bytes, value, length)) << c.hex;
        EXPECT_EQ(value, c.value) << c.hex;
        EXPECT_EQ(length, c.length) << c.hex;
    }
}

TEST(Varint, EncodeAppends)
{
    // The byte already present must survive, with the two bytes of 300 placed behind it.
    Bytes out{0x05};
    Varint::encode(out, 300);
    EXPECT_EQ(out, (Bytes{0x05, 0x41, 0x2c}));
}

} // namespace
} // namespace velto::streaming
