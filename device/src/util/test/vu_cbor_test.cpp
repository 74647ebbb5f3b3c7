// The non-allocating CBOR reader: items, skipping within the depth limit,
// chunked strings and malformed input.
#include <util/vu_cbor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "1903e8" becomes the bytes 19 03 e8. A lone digit at the end is
// dropped, because the loop needs a full pair.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Reads one whole value and reports whether it was well formed within the limit.
bool skipOne(const Bytes& data, uint8_t depth, size_t* consumed = nullptr)
{
    vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, data.data(), data.size(), depth);
    vu_cbor_item head;
    // The head is read first because vu_cbor_skip_rest starts from where that read left the
    // reader. The && keeps an unfilled head from being used when the read fails.
    bool ok = vu_cbor_read_item(&reader, &head) && vu_cbor_skip_rest(&reader, &head);
    // The position is reported after a failure too; it is then wherever the reader stopped.
    if (consumed != nullptr) {
        *consumed = reader.position;
    }
    return ok;
}

TEST(VuCbor, SkipsWellFormedValuesAndRefusesTheRest)
{
    struct Case {
        const char* name;
        const char* bytes;
        uint8_t depth;
        bool ok;
    };
    // The depth column counts open containers. In a1 6161 820102 the map takes level one and the
    // array level two, so a limit of 2 passes and a limit of 1 fails at the 82. The chunked text
    // inside the indefinite map takes no level, which is why that row passes with 1. The last two
    // rows nest ten arrays, refused at 8 and accepted at 10.
    const Case cases[] = {
        {"unsigned", "1903e8", 4, true},
        {"negative", "3863", 4, true},
        {"text", "6449455446", 4, true},
        {"bytes", "4401020304", 4, true},
        {"float", "fb3ff199999999999a", 4, true},
        {"true, null", "f5", 4, true},
        {"array in map", "a1616182010203", 2, true},
        {"array in map, one level too deep", "a16161820102", 1, false},
        {"indefinite array with break", "9f0102ff", 1, true},
        {"indefinite map with chunked text", "bf6161" "7f61616162ff" "ff", 1, true},
        {"tag counts as a level", "c11a514b67b0", 1, true},
        {"tag inside array, too deep", "81c100", 1, false},
        {"no container allowed", "80", 0, false},
        {"scalar needs no depth", "01", 0, true},
        {"definite array missing elements", "830102", 4, false},
        {"map missing a value", "a10a", 4, false},
        {"text longer than the data", "6549455446", 4, false},
        {"indefinite array without break", "9f0102", 4, false},
        {"break at the top", "ff", 4, false},
        {"break inside definite array", "82ff01", 4, false},
        {"chunk of another type", "7f4161ff", 4, false},
        {"reserved additional information", "1c", 4, false},
        {"truncated length", "19", 4, false},
        {"deep nesting stops at the limit", "8181818181818181818101", 8, false},
        {"deep nesting within the limit", "8181818181818181818101", 10, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skipOne(hex(c.bytes), c.depth), c.ok) << c.name;
    }
    // Beyond the reader's fixed stack the limit still holds.
    Bytes deep(VU_CBOR_MAX_DEPTH + 4, 0x81);
    // The innermost array gets its element, so the data is complete and only the nesting can make
    // the skip fail.
    deep.push_back(0x01);
    EXPECT_FALSE(skipOne(deep, 255));
    size_t consumed = 0;
    EXPECT_TRUE(skipOne(hex("82010203"), 4, &consumed)) << "trailing bytes are not read";
    // The head 82 and its elements 01 and 02 make three bytes; the 03 stays for a later read.
    EXPECT_EQ(consumed, 3u);
}

TEST(VuCbor, MapWithADefiniteAndAChunkedString)
{
    // {"a": "hello", "b": h'0102' h'03' as an indefinite byte string}
    Bytes body = hex("a2" "6161" "6568656c6c6f" "6162" "5f" "420102" "4103" "ff");
    vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, body.data(), body.size(), 4);
    vu_cbor_item head;
    vu_cbor_container map;
    ASSERT_TRUE(vu_cbor_read_item(&reader, &head));
    ASSERT_TRUE(vu_cbor_enter(&head, &map));
    bool ok = true;
    std::vector<Bytes> values;
    // Keys and values are counted as separate items, so the head a2 stands for four of them. Each
    // pass asks for two, one here and one before the value, and the fifth request ends the loop
    // with ok still true.
    while (vu_cbor_container_next(&reader, &map, &ok)) {
        vu_cbor_item key;
        vu_cbor_item value;
        ASSERT_TRUE(vu_cbor_read_item(&reader, &key));
        ASSERT_TRUE(vu_cbor_is_text(&key));
        ASSERT_TRUE(vu_cbor_container_next(&reader, &map, &ok));
        ASSERT_TRUE(vu_cbor_read_item(&reader, &value));
        size_t size = 0;
        // Measuring leaves the reader in front of the first chunk, so the copy below can walk the
        // same chunks again.
        ASSERT_TRUE(vu_cbor_string_size(&reader, &value, &size));
        Bytes out(size);
        size_t length = 0;
        ASSERT_TRUE(vu_cbor_string_copy(&reader, &value, out.data(), out.size(), &length));
        EXPECT_EQ(length, size);
        values.push_back(out);
    }
    EXPECT_TRUE(ok);
    // Copying the second value also consumed the ff that ends its chunks; otherwise that byte
    // would be left over here.
    EXPECT_TRUE(vu_cbor_at_end(&reader));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(values[1], (Bytes{1, 2, 3}));
}

TEST(VuCbor, ChunkedCopyJoinsTheChunksAndChecksRoom)
{
    Bytes body = hex("7f" "626865" "6163" "626c6c" "ff");  // "he" "c" "ll"
    vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, body.data(), body.size(), 4);
    vu_cbor_item head;
    ASSERT_TRUE(vu_cbor_read_item(&reader, &head));
    ASSERT_EQ(head.type, VU_CBOR_TEXT_INDEF);
    size_t size = 0;
    ASSERT_TRUE(vu_cbor_string_size(&reader, &head, &size));
    EXPECT_EQ(size, 5u);
    // A copy that fails partway leaves its reader among the chunks, so the refusal is tried on a
    // duplicate and the original can still read the string from its start.
    vu_cbor_reader copy = reader;
    // "he" and "c" fill three of the four bytes, and "ll" no longer fits in the one left.
    uint8_t small[4];
    size_t length = 0;
    EXPECT_FALSE(vu_cbor_string_copy(&copy, &head, small, sizeof(small), &length));
    uint8_t out[5];
    ASSERT_TRUE(vu_cbor_string_copy(&reader, &head, out, sizeof(out), &length));
    EXPECT_EQ(std::string((const char*)out, length), "hecll");
    EXPECT_TRUE(vu_cbor_at_end(&reader));
}

TEST(VuCbor, TextEqualsIsExact)
{
    // The head 64 announces four bytes of text. The length has to match as well as the bytes, so
    // neither a prefix nor a longer string is equal, and case matters.
    Bytes body = hex("6454657374");
    vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, body.data(), body.size(), 1);
    vu_cbor_item item;
    ASSERT_TRUE(vu_cbor_read_item(&reader, &item));
    EXPECT_TRUE(vu_cbor_text_equals(&item, "Test"));
    EXPECT_FALSE(vu_cbor_text_equals(&item, "Tes"));
    EXPECT_FALSE(vu_cbor_text_equals(&item, "Tests"));
    EXPECT_FALSE(vu_cbor_text_equals(&item, "test"));
}

}  // namespace
