/*
 * Checks which inputs decodeCbor accepts under a nesting limit and what happens to the output
 * value. Accepted inputs must decode as the JSON library's own reader does, while refused ones
 * must leave the caller's value alone. Most byte strings are written by hand, since an encoder
 * would not produce the malformed ones.
 */
#include <util/cbor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using velto::util::decodeCbor;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds that many container heads around the integer 1. With 0x81, an array of one item, and four
// levels the bytes are 81 81 81 81 01.
Bytes nested(size_t levels, uint8_t container)
{
    Bytes out(levels, container);
    out.push_back(0x01);
    return out;
}

// Four maps inside each other around a scalar (limit 4 accepts this).
json nestedMaps(int levels)
{
    json value = 1;
    for (int i = 0; i < levels; ++i) {
        value = json{{"k", value}};
    }
    return value;
}

} // namespace

TEST(DecodeCbor, accepts_within_the_limit_and_matches_the_library_reader)
{
    struct Case {
        const char* name;
        Bytes bytes;
        size_t limit;
    };
    // One map with a value of each common kind, so the limit is tried on scalars of different
    // types.
    const json flat = {{"StreamPort", 4711}, {"Message", "ok"}, {"InCurrentRegion", true}, {"f", 1.5},
                       {"n", nullptr}, {"b", json::binary({1, 2, 3})}, {"neg", -7}};
    const Case cases[] = {
        {"map of scalars, limit 4", json::to_cbor(flat), 4},
        {"four nested maps, limit 4", json::to_cbor(nestedMaps(4)), 4},
        {"four nested arrays, limit 4", nested(4, 0x81), 4},
        {"a single integer, limit 0", {0x18, 0x64}, 0},
        {"a long flat array, limit 1", json::to_cbor(json(std::vector<int>(5000, 3))), 1},
        {"indefinite-length array, limit 1", {0x9F, 0x01, 0x02, 0xFF}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case decodes to, so a result that was never written fails the comparison.
        json result = "before";
        ASSERT_TRUE(decodeCbor(c.bytes, c.limit, result));
        EXPECT_EQ(result, json::from_cbor(c.bytes));
    }
}

TEST(DecodeCbor, refuses_and_leaves_the_result_untouched)
{
    Bytes trailing = json::to_cbor(json{{"a", 1}});
    // The extra byte is a valid item by itself, the integer 0, so it can only be refused for
    // following the first item.
    trailing.push_back(0x00);
    struct Case {
        const char* name;
        Bytes bytes;
        size_t limit;
    };
    const Case cases[] = {
        {"five nested maps, limit 4", json::to_cbor(nestedMaps(5)), 4},
        {"an array nested 1000 deep, limit 8", nested(1000, 0x81), 8},
        {"maps nested 100000 deep, limit 8", [] {
             Bytes b;
             for (int i = 0; i < 100000; ++i) {
                 // Each round opens a map with one pair and the key "k", whose value is the next
                 // map. A reader that recursed to the end of this input could exhaust the stack
                 // before it refused.
                 b.insert(b.end(), {0xA1, 0x61, 'k'});
             }
             b.push_back(0x01);
             return b;
         }(),
         8},
        {"a map followed by one more byte", trailing, 8},
        {"a date tag", {0xC1, 0x1A, 0x51, 0x4B, 0x67, 0xB0}, 8},
        {"a tag inside a map", {0xA1, 0x61, 't', 0xC0, 0x60}, 8},
        {"an empty span", {}, 8},
        {"an empty array, limit 0", {0x80}, 0},
        {"an empty map, limit 0", {0xA0}, 0},
        {"a string cut short", {0x63, 'a', 'b'}, 8},
        {"a map missing its value", {0xA1, 0x61, 'k'}, 8},
        {"a reserved additional-info value", {0x1C}, 8},
        {"a break outside an indefinite item", {0xFF}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json result = {{"kept", true}};
        EXPECT_FALSE(decodeCbor(c.bytes, c.limit, result));
        EXPECT_EQ(result, (json{{"kept", true}}));
    }
}
