/*
 * Checks a CoAP message codec in both directions: fields to bytes and bytes back to fields.
 * Messages written as C++ table rows are encoded and compared with hex read from a vector file,
 * then that hex is decoded and compared with the same rows, so the two directions are tested
 * against outside data and not only against each other. The remaining tests build small inputs by
 * hand to reach limits of option lengths, integer widths, buffer space and malformed input. The
 * encoders form a chain: each takes a write position and an end and returns the next position, or
 * null on failure, and a null position given to the next encoder yields null again.
 */
#include <coap/velto_coap_codec.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>
#include <testing/velto_test_vectors.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Turns two hex digits into one byte. A trailing odd digit is dropped and an empty string gives an
// empty vector. A pair that does not start with something std::stoul can parse throws, which fails
// the test that called it.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

using velto_test::readVectorFile;
using velto_test::vectorsDir;

// One expected option. The number is absolute, not the delta that goes on the wire; encode() works
// out the delta. isUint decides which of value and uintValue counts, so the other one is left at
// its default.
struct Option {
    uint16_t number;
    Bytes value;
    bool isUint = false;
    uint32_t uintValue = 0;
};

Option opt(uint16_t number, Bytes value)
{
    return Option{number, std::move(value)};
}

Option uintOpt(uint16_t number, uint32_t value)
{
    return Option{number, {}, true, value};
}

// The fields of each published message, transcribed from its "fields" line.
struct MessageFields {
    // Also the key under which the vector file stores the same message, so the two spellings must
    // match.
    std::string name;
    uint8_t type;
    uint8_t code;
    uint16_t messageId;
    Bytes token;
    std::vector<Option> options;
    Bytes payload;
};

// Adding a row here needs a matching section in the vector file, because the test compares the two
// counts.
const std::vector<MessageFields>& publishedMessages()
{
    // Options within a row must stand in ascending number order: encode() subtracts the previous
    // number as an unsigned 16-bit value, so a descending pair would wrap to a huge delta.
    static const std::vector<MessageFields> table = {
        {"A1", VELTO_COAP_TYPE_CONFIRMABLE, 0x01, 0x7d34, {}, {opt(11, text("temperature"))}, {}},
        {"A2", VELTO_COAP_TYPE_ACKNOWLEDGMENT, 0x45, 0x7d34, {}, {}, text("22.3 C")},
        {"A3", VELTO_COAP_TYPE_CONFIRMABLE, 0x01, 0x7d35, {0x20}, {opt(11, text("temperature"))}, {}},
        {"A4", VELTO_COAP_TYPE_ACKNOWLEDGMENT, 0x45, 0x7d35, {0x20}, {}, text("22.3 C")},
        {"B1", VELTO_COAP_TYPE_ACKNOWLEDGMENT, 0x00, 0x7d38, {}, {}, {}},
        {"B2", VELTO_COAP_TYPE_CONFIRMABLE, 0x45, 0xad7b, {0x53}, {}, text("22.3 C")},
        {"B3", VELTO_COAP_TYPE_RESET, 0x00, 0xad7c, {}, {}, {}},
        {"B4", VELTO_COAP_TYPE_NON_CONFIRMABLE, 0x01, 0x7d40, {0x75}, {opt(11, text("temperature"))}, {}},
        {"B5", VELTO_COAP_TYPE_NON_CONFIRMABLE, 0x84, 0x952a, {0x86}, {}, {}},
        {"B6", VELTO_COAP_TYPE_CONFIRMABLE, 0x01, 0x0001, {},
         {opt(3, text("xn--18j4d.example")), opt(11, fromHex("e38193e38293e381abe381a1e381af"))}, {}},
        {"B7", VELTO_COAP_TYPE_CONFIRMABLE, 0x01, 1235, {}, {opt(11, text("status")), uintOpt(23, 0x13)}, {}},
        {"B8", VELTO_COAP_TYPE_ACKNOWLEDGMENT, 0x5F, 1234, {}, {uintOpt(27, 0x0b)}, {}},
        {"B9", VELTO_COAP_TYPE_CONFIRMABLE, 0x01, 0x0002, {0x4a},
         {uintOpt(6, 0), opt(11, text("temperature"))}, {}},
        {"B10", VELTO_COAP_TYPE_ACKNOWLEDGMENT, 0x45, 0x0002, {0x4a}, {uintOpt(6, 12)}, text("22.9 Cel")},
    };
    return table;
}

// Builds the message in wire order: header with token, options, payload. Returns an empty vector
// when any step fails, which cannot equal a real message since that has at least the four header
// bytes. The 256-byte buffer sets the upper limit for a table row.
Bytes encode(const MessageFields& m)
{
    Bytes buffer(256);
    uint8_t* end = buffer.data() + buffer.size();
    velto_coap_header header{};
    header.type = m.type;
    header.code = m.code;
    header.messageId = m.messageId;
    header.tokenLength = static_cast<uint8_t>(m.token.size());
    // This copy runs before the header encoder sees the token length, so a token in the table must
    // already fit the array in the header.
    std::copy(m.token.begin(), m.token.end(), header.token);
    uint8_t* p = velto_coap_encode_header(&header, buffer.data(), end);
    uint16_t previous = 0;
    for (const auto& o : m.options) {
        // The wire carries the distance from the previous option. For B7, options 11 and 23 become
        // deltas 11 and 12; for B9, options 6 and 11 become 6 and 5.
        const uint16_t delta = static_cast<uint16_t>(o.number - previous);
        p = o.isUint ? velto_coap_encode_uint_option(delta, o.uintValue, p, end)
                     : velto_coap_encode_option(delta, o.value.data(), o.value.size(), p, end);
        previous = o.number;
    }
    p = velto_coap_encode_payload(m.payload.data(), m.payload.size(), p, end);
    // One check is enough for the whole chain, because a null from any earlier encoder is passed
    // on as the position of the next and comes out as null here.
    if (p == nullptr) {
        return {};
    }
    buffer.resize(static_cast<size_t>(p - buffer.data()));
    return buffer;
}

// The message argument is optional: tests that only care about acceptance leave it out and the
// result goes to a local. Tests that later read through the options or payload pointers keep the
// input bytes in a named variable, so the bytes outlive the call.
bool decodes(const Bytes& data, velto_coap_message* message = nullptr)
{
    velto_coap_message local;
    return velto_coap_decode_message(data.data(), data.size(), message ? message : &local);
}

} // namespace

TEST(CoapCodec, encodes_and_decodes_the_published_messages)
{
    const std::string path = vectorsDir() + "/coap-rfc7252.txt";
    if (!std::filesystem::exists(path)) {
        VELTO_SKIP_OR_FAIL() << "test vectors not found at " << path;
    }
    auto vectors = readVectorFile(path);
    // The extra one is the "block-values" section, which holds no message and is read at the end
    // of this test. With 14 rows the file must have 15 sections.
    ASSERT_EQ(vectors.size(), publishedMessages().size() + 1) << "one table row per message";

    for (const auto& m : publishedMessages()) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(vectors.count(m.name));
        const Bytes expected = fromHex(vectors[m.name]["hex"]);
        // Guards the vector file itself: a hex string that lost digits would otherwise show up as
        // a confusing codec mismatch.
        ASSERT_EQ(expected.size(), std::stoul(vectors[m.name]["length"]));

        EXPECT_EQ(encode(m), expected);

        velto_coap_message d;
        ASSERT_TRUE(decodes(expected, &d));
        EXPECT_EQ(d.type, m.type);
        EXPECT_EQ(d.code, m.code);
        EXPECT_EQ(d.messageId, m.messageId);
        EXPECT_EQ(Bytes(d.token, d.token + d.tokenLength), m.token);
        // For a message without payload the pointer is null and the length 0, which makes an empty
        // range and compares equal to the empty vector in the table.
        EXPECT_EQ(Bytes(d.payload, d.payload + d.payloadLength), m.payload);
        // The options pointer is null exactly when the message has no options, and clients may
        // test it for that.
        EXPECT_EQ(d.options == nullptr, m.options.empty());

        // Every option comes back from the iterator with its number and value.
        velto_coap_option_iterator it;
        velto_coap_option_iterator_init(&it, d.options, d.options + d.optionsLength);
        for (const auto& o : m.options) {
            ASSERT_NE(velto_coap_option_iterator_next(&it), nullptr);
            EXPECT_EQ(it.option, o.number);
            if (o.isUint) {
                // Starts at a value no row uses, so that Observe 0 in B9, sent with no value
                // bytes, passes only if the reader really stores 0.
                uint32_t v = 0xFFFFFFFF;
                ASSERT_TRUE(velto_coap_read_uint(it.valueBegin, it.valueEnd, 4, &v));
                EXPECT_EQ(v, o.uintValue);
            } else {
                EXPECT_EQ(Bytes(it.valueBegin, it.valueEnd), o.value);
            }
        }
        // One more step must find nothing, which catches options the decoder invented or split.
        EXPECT_EQ(velto_coap_option_iterator_next(&it), nullptr);

        // A second pass over the same options, this time against the fields that the decoder fills
        // in on its own while parsing. They must agree with what the iterator delivered.
        for (const auto& o : m.options) {
            if (o.number == VELTO_COAP_OPTION_OBSERVE) {
                EXPECT_TRUE(d.hasObserve);
                EXPECT_EQ(d.observe, o.uintValue);
            }
            if (o.number == VELTO_COAP_OPTION_BLOCK2) {
                EXPECT_TRUE(d.hasBlock2);
                EXPECT_EQ(d.block2, o.uintValue);
            }
            if (o.number == VELTO_COAP_OPTION_BLOCK1) {
                EXPECT_TRUE(d.hasBlock1);
                EXPECT_EQ(d.block1, o.uintValue);
            }
        }
    }

    // "2:2/0/32" and "1:3/1/128": NUM/M/size of the block values 33 and 59.
    auto& blocks = vectors["block-values"];
    EXPECT_EQ(blocks["block2_value_33"], "2:2/0/32");
    EXPECT_EQ(blocks["block1_value_59"], "1:3/1/128");
    // 33 is binary 10 0 001: number 2, no more blocks, size exponent 1. The size is 16 << 1 = 32
    // and the offset 2 * 32 = 64. Likewise 59 is 11 1 011, giving number 3, more set, size 128 and
    // offset 384.
    const velto_coap_block b33 = velto_coap_block_decode(33);
    EXPECT_EQ(b33.num, 2u);
    EXPECT_FALSE(b33.more);
    EXPECT_EQ(velto_coap_block_size(b33.szx), 32u);
    EXPECT_EQ(velto_coap_block_offset(b33.num, b33.szx), 64u);
    const velto_coap_block b59 = velto_coap_block_decode(59);
    EXPECT_EQ(b59.num, 3u);
    EXPECT_TRUE(b59.more);
    EXPECT_EQ(velto_coap_block_size(b59.szx), 128u);
    EXPECT_EQ(velto_coap_block_offset(b59.num, b59.szx), 384u);
}

TEST(CoapCodec, block_values_come_apart_and_go_back_together)
{
    // The value packs num << 4, the more bit as 8, and szx in the low three bits. For 0x100D that
    // is 256 << 4 = 0x1000, plus 8, plus 5. Size is 16 << szx and offset is num times size.
    struct Case {
        uint32_t value;
        uint32_t num;
        bool more;
        uint8_t szx;
        uint32_t size;
        uint64_t offset;
    };
    const Case cases[] = {
        {0x00, 0, false, 0, 16, 0},
        {0x0E, 0, true, 6, 1024, 0},              // first block of a large upload
        {0x15, 1, false, 5, 512, 512},            // the last of two 512-byte blocks
        {0x3B, 3, true, 3, 128, 384},
        {0x0F, 0, true, 7, 2048, 0},              // reserved SZX is still taken apart
        {0x100D, 256, true, 5, 512, 256 * 512},   // a number beyond one byte
        {0xFFFFF6, 0xFFFFF, false, 6, 1024, 0xFFFFFull * 1024},  // the largest three-byte option
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const velto_coap_block block = velto_coap_block_decode(c.value);
        EXPECT_EQ(block.num, c.num);
        EXPECT_EQ(block.more, c.more);
        EXPECT_EQ(block.szx, c.szx);
        EXPECT_EQ(velto_coap_block_size(block.szx), c.size);
        EXPECT_EQ(velto_coap_block_offset(block.num, block.szx), c.offset);
        // Encodes from the table's parts and not from the decoded block, so a decoding error
        // cannot be cancelled by a matching encoding error.
        EXPECT_EQ(velto_coap_block_encode(c.num, c.more, c.szx), c.value);
    }
}

// An option's delta and length share one number format. Up to 12 the number sits in the nibble
// itself; nibble 13 adds one byte holding number - 13, so 13 gives 0x00 and 268 gives 0xFF; nibble
// 14 adds two bytes holding number - 269, so 269 gives 0x0000 and 65804 gives 0xFFFF. The cases
// are the first and last number of each form.
TEST(CoapCodec, extended_forms_at_every_boundary)
{
    struct Case {
        uint32_t number;
        uint8_t nibble;
        Bytes extension;
    };
    const Case cases[] = {
        {0, 0, {}},
        {12, 12, {}},
        {13, 13, {0x00}},
        {268, 13, {0xFF}},
        {269, 14, {0x00, 0x00}},
        {65804, 14, {0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        uint8_t buffer[2] = {0xAA, 0xAA};
        uint8_t nibble = 0xFF;
        uint8_t* end = velto_coap_encode_extended(c.number, buffer, buffer + 2, &nibble);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(nibble, c.nibble);
        EXPECT_EQ(Bytes(buffer, end), c.extension);

        uint32_t decoded = 0;
        // The decoder must consume exactly the bytes the encoder wrote, so it returns the same
        // end; for 0 and 12 that means no bytes at all.
        EXPECT_EQ(velto_coap_decode_extended(nibble, buffer, end, &decoded), end);
        EXPECT_EQ(decoded, c.number);
        // Without extension bytes there is nothing to cut off, and end - 1 would lie before the
        // buffer.
        if (!c.extension.empty()) {
            // One byte short: neither direction may read or write past the end.
            EXPECT_EQ(velto_coap_encode_extended(c.number, buffer, end - 1, &nibble), nullptr);
            // Uses the nibble from the table, because the failed encode above was handed the local
            // one and its content afterwards is not relied on.
            EXPECT_EQ(velto_coap_decode_extended(c.nibble, buffer, end - 1, &decoded), nullptr);
        }

        // The same number as value length: header byte, extension, value.
        Bytes value(c.number, 0x5A);
        Bytes out(c.number + 8);
        // The exact space needed: for 269 that is 1 + 2 + 269 = 272 bytes. The encoder must
        // succeed with this end and fail with one byte less.
        const size_t size = 1 + c.extension.size() + c.number;
        uint8_t* last = velto_coap_encode_option(0, value.data(), value.size(), out.data(),
                                                 out.data() + size);
        ASSERT_EQ(last, out.data() + size);
        // The delta is 0, so the high nibble is empty and the first byte equals the length nibble.
        EXPECT_EQ(out[0], c.nibble);
        EXPECT_EQ(velto_coap_encode_option(0, value.data(), value.size(), out.data(),
                                           out.data() + size - 1),
                  nullptr);
        // And as option delta, where it fits the 16-bit delta.
        if (c.number <= 0xFFFF) {
            last = velto_coap_encode_option(static_cast<uint16_t>(c.number), nullptr, 0, out.data(),
                                            out.data() + out.size());
            ASSERT_EQ(last, out.data() + 1 + c.extension.size());
            // Now the length is 0 and the delta takes the high nibble, so 12 gives 0xC0.
            EXPECT_EQ(out[0], c.nibble << 4);
            EXPECT_EQ(Bytes(out.data() + 1, last), c.extension);
        }
    }

    uint8_t buffer[4];
    uint8_t nibble = 0;
    // First number past the format: 65805 - 269 = 65536 no longer fits two bytes.
    EXPECT_EQ(velto_coap_encode_extended(65805, buffer, buffer + 4, &nibble), nullptr);
    Bytes big(65805);
    // Larger than the 65805 value bytes plus a three-byte option header, so the refusal below
    // comes from the length and not from lack of room.
    Bytes out(65900);
    EXPECT_EQ(velto_coap_encode_option(0, big.data(), big.size(), out.data(), out.data() + out.size()),
              nullptr);
    uint32_t decoded = 0;
    // Nibble 15 has no meaning as a number, so it is refused even though bytes follow.
    EXPECT_EQ(velto_coap_decode_extended(15, buffer, buffer + 4, &decoded), nullptr);
}

TEST(CoapCodec, unsigned_values_use_the_fewest_bytes)
{
    struct Case {
        uint32_t value;
        Bytes option;
    };
    // The first byte holds delta 6 in the high nibble and the value length in the low one: 256
    // needs two bytes, hence 0x62. Zero takes no value bytes and leaves just 0x60.
    const Case cases[] = {
        {0, {0x60}},
        {255, {0x61, 0xFF}},
        {256, {0x62, 0x01, 0x00}},
        {0x01000000, {0x64, 0x01, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, {0x64, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out(8);
        uint8_t* end = velto_coap_encode_uint_option(6, c.value, out.data(), out.data() + out.size());
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(Bytes(out.data(), end), c.option);
        uint32_t read = 1;
        // Skipping one byte reaches the value, since delta 6 and a length of at most 4 need no
        // extension bytes.
        EXPECT_TRUE(velto_coap_read_uint(out.data() + 1, end, 4, &read));
        EXPECT_EQ(read, c.value);
    }
    uint8_t two[2];
    size_t length = 9;
    // 0x10000 needs three bytes and is refused by a two-byte buffer, while 0xFFFF fills it
    // exactly.
    EXPECT_FALSE(velto_coap_encode_uint(two, 2, 0x10000, &length));
    EXPECT_TRUE(velto_coap_encode_uint(two, 2, 0xFFFF, &length));
    EXPECT_EQ(length, 2u);
    // Zero needs no bytes, so even a null buffer with no capacity succeeds.
    EXPECT_TRUE(velto_coap_encode_uint(nullptr, 0, 0, &length));
    EXPECT_EQ(length, 0u);

    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t v = 0;
    // The third argument is the longest value allowed, so four bytes fail against 3. A range whose
    // begin lies after its end fails too, while an empty range reads as 0.
    EXPECT_FALSE(velto_coap_read_uint(bytes, bytes + 4, 3, &v));
    EXPECT_FALSE(velto_coap_read_uint(bytes + 2, bytes, 3, &v));
    EXPECT_TRUE(velto_coap_read_uint(bytes, bytes, 0, &v));
    EXPECT_EQ(v, 0u);
}

TEST(CoapCodec, encoders_refuse_null_positions_and_short_buffers)
{
    velto_coap_header header{};
    // The longest token the header accepts. Four fixed bytes plus 8 make 12, which is why the
    // buffer end at 11 fails below and 12 succeeds.
    header.tokenLength = 8;
    uint8_t buffer[16];
    const uint8_t payload[3] = {1, 2, 3};

    EXPECT_EQ(velto_coap_encode_header(&header, nullptr, buffer + 16), nullptr);
    EXPECT_EQ(velto_coap_encode_option(11, "a", 1, nullptr, buffer + 16), nullptr);
    EXPECT_EQ(velto_coap_encode_uint_option(12, 1, nullptr, buffer + 16), nullptr);
    EXPECT_EQ(velto_coap_encode_payload(payload, 3, nullptr, buffer + 16), nullptr);

    EXPECT_EQ(velto_coap_encode_header(&header, buffer, buffer + 11), nullptr);
    EXPECT_EQ(velto_coap_encode_header(&header, buffer, buffer + 12), buffer + 12);
    header.tokenLength = 9;
    // A token of 9 would need 13 bytes and 16 are available, so it is the length itself that is
    // refused.
    EXPECT_EQ(velto_coap_encode_header(&header, buffer, buffer + 16), nullptr);

    // One header byte and two value bytes need three, one more than offered.
    EXPECT_EQ(velto_coap_encode_option(11, "ab", 2, buffer, buffer + 2), nullptr);
    EXPECT_EQ(velto_coap_encode_option(11, "ab", 2, buffer, buffer), nullptr);
    // A null value is allowed only together with length 0.
    EXPECT_EQ(velto_coap_encode_option(11, nullptr, 2, buffer, buffer + 16), nullptr);

    // An empty payload writes no marker, even into an empty buffer.
    EXPECT_EQ(velto_coap_encode_payload(payload, 0, buffer, buffer), buffer);
    // A null payload counts as empty whatever length comes with it, so the position returns
    // unchanged and not as a failure.
    EXPECT_EQ(velto_coap_encode_payload(nullptr, 3, buffer, buffer), buffer);
    // The 0xFF marker takes one byte ahead of the data, so three payload bytes need four.
    EXPECT_EQ(velto_coap_encode_payload(payload, 3, buffer, buffer + 3), nullptr);
    EXPECT_EQ(velto_coap_encode_payload(payload, 3, buffer, buffer + 4), buffer + 4);
    EXPECT_EQ(buffer[0], 0xFF);

    // Byte 0 keeps version 1 whatever the type field holds.
    header = {};
    // Two bits of the type reach the byte: version 1 gives 0x40, 7 & 3 = 3 gives 0x30, and the
    // token length is 0, together 0x70. Resetting the header first matters, because the token
    // length of 9 left from above would be refused.
    header.type = 7;
    ASSERT_EQ(velto_coap_encode_header(&header, buffer, buffer + 16), buffer + 4);
    EXPECT_EQ(buffer[0], 0x70);
}

TEST(CoapCodec, rejects_malformed_messages)
{
    struct Case {
        const char* why;
        std::string hex;
    };
    // Byte 0 holds version, type and token length in 2, 2 and 4 bits, followed by the code and a
    // two-byte message ID; tokens and options start at byte 4. The token length 9 and 15 rows
    // carry enough bytes for their tokens, so they fail on the length alone. In the Block2 row,
    // 0xd4 0x0a means delta 13 + 10 = 23 and four value bytes, one more than a block value may
    // have.
    const Case cases[] = {
        {"empty", ""},
        {"three bytes", "400100"},
        {"version 0", "00010001"},
        {"version 2", "80010001"},
        {"version 3", "c0010001"},
        {"token length 9", "4901000101020304050607080900"},
        {"token length 15", "4f010001010203040506070809000102030405"},
        {"token cut short", "42010001aa"},
        {"marker without payload", "40450001ff"},
        {"option after token, marker without payload", "40450001b161ff"},
        {"delta nibble 15 (0xF0)", "40010001f0"},
        {"delta nibble 15 (0xFE)", "40010001fe"},
        {"length nibble 15", "400100011f"},
        {"missing delta extension byte", "40010001d1"},
        {"missing length extension byte", "400100011e00"},
        {"value past the end", "40010001b46162"},
        {"option number above 65535", "40010001e0feff"},
        {"option number above 65535 after a first option", "40010001b161e0fee8"},
        {"observe of four bytes", "400100016401020304"},
        {"content format of three bytes", "40010001c3010203"},
        {"block2 of four bytes", "40010001d40a01020304"},
        {"block1 of four bytes", "40010001d40e01020304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(decodes(fromHex(c.hex)));
    }
    // Accepted neighbours of the rejected cases. Here 0xfee7 is 65255, and 11 + 269 + 65255 =
    // 65535, the highest option number; the rejected 0xfee8 gives 65536.
    EXPECT_TRUE(decodes(fromHex("40010001b161")));
    EXPECT_TRUE(decodes(fromHex("40010001b161e0fee7")));
}

TEST(CoapCodec, accepts_what_a_client_must_tolerate)
{
    velto_coap_message m;
    // The shortest valid message is the four-byte header. The missing parts come back as null
    // pointers.
    ASSERT_TRUE(decodes(fromHex("40000001"), &m));
    EXPECT_EQ(m.options, nullptr);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_EQ(m.tokenLength, 0);

    // A critical unknown option (9) whose value runs to the datagram's end is skipped.
    Bytes unknown = fromHex("404500019d07");  // delta 9, length 13 + 7
    unknown.insert(unknown.end(), 20, 0x33);
    ASSERT_TRUE(decodes(unknown, &m));
    // Two bytes of option header and extension plus 20 value bytes.
    EXPECT_EQ(m.optionsLength, 22u);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_FALSE(m.hasContentFormat || m.hasBlock1 || m.hasBlock2 || m.hasObserve);

    // Two Block2 options: repeated flag, last value kept. Two Content-Formats: last kept.
    const Bytes repeated = fromHex("40450001c1320133b116011aff41");
    ASSERT_TRUE(decodes(repeated, &m));
    EXPECT_TRUE(m.hasContentFormat);
    EXPECT_EQ(m.contentFormat, 0x33);
    EXPECT_TRUE(m.hasBlock2);
    EXPECT_EQ(m.block2, 0x1Au);
    EXPECT_TRUE(m.repeatedBlock);
    EXPECT_FALSE(m.hasBlock1);
    ASSERT_EQ(m.payloadLength, 1u);
    EXPECT_EQ(m.payload[0], 0x41);

    // Empty values read as 0; Block1 and Block2 once each are not repeated.
    ASSERT_TRUE(decodes(fromHex("40450001c0b040d002"), &m)) << "options 12, 23, 27, 42";
    EXPECT_TRUE(m.hasContentFormat);
    EXPECT_EQ(m.contentFormat, 0);
    EXPECT_TRUE(m.hasBlock2);
    EXPECT_TRUE(m.hasBlock1);
    // The previous decode left this flag true in the same struct, so the decoder has to clear it
    // for each message. Blocks 23 and 27 are different options and do not count as a repeat.
    EXPECT_FALSE(m.repeatedBlock);
}

TEST(CoapCodec, option_iterator_walks_and_finds)
{
    // Uri-Path "p2p", "endpoints", Content-Format 60, unknown 2048.
    uint8_t buffer[64];
    uint8_t* end = buffer + sizeof(buffer);
    uint8_t* p = velto_coap_encode_option(11, "p2p", 3, buffer, end);
    // Delta 0 repeats number 11, which is how a path with several segments is written. The
    // following deltas 1 and 2036 lead to 12 and 2048.
    p = velto_coap_encode_option(0, "endpoints", 9, p, end);
    p = velto_coap_encode_uint_option(1, 60, p, end);
    p = velto_coap_encode_option(2048 - 12, "x", 1, p, end);
    ASSERT_NE(p, nullptr);

    velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, buffer, p);
    std::vector<std::string> segments;
    // find resumes after the option it returned last, so repeated calls collect the matches in
    // wire order and null ends the loop.
    while (velto_coap_option_iterator_find(VELTO_COAP_OPTION_URI_PATH, &it) != nullptr) {
        segments.emplace_back(reinterpret_cast<const char*>(it.valueBegin),
                              static_cast<size_t>(it.valueEnd - it.valueBegin));
    }
    EXPECT_EQ(segments, (std::vector<std::string>{"p2p", "endpoints"}));

    // find does not stop once the wanted number is passed; it walks to the end.
    velto_coap_option_iterator_init(&it, buffer, p);
    EXPECT_EQ(velto_coap_option_iterator_find(6, &it), nullptr);
    // The failed search used up the iterator, so it must be set to the start again before the next
    // one.
    velto_coap_option_iterator_init(&it, buffer, p);
    ASSERT_NE(velto_coap_option_iterator_find(2048, &it), nullptr);
    EXPECT_EQ(*it.valueBegin, 'x');

    // A malformed entry ends the walk.
    const uint8_t bad[] = {0xB1, 'a', 0xF0};
    velto_coap_option_iterator_init(&it, bad, bad + sizeof(bad));
    EXPECT_NE(velto_coap_option_iterator_next(&it), nullptr);
    EXPECT_EQ(velto_coap_option_iterator_next(&it), nullptr);
}

TEST(CoapCodec, code_conversion_and_error_names)
{
    // The hundreds digit becomes the top three bits and the rest the low five: 413 gives 4 * 32 +
    // 13 = 0x8D.
    const std::pair<uint16_t, uint8_t> codes[] = {{205, 0x45}, {231, 0x5F}, {413, 0x8D}, {404, 0x84},
                                                  {1, 0x01}, {0, 0x00}, {503, 0xA3}};
    for (auto [decimal, byte] : codes) {
        EXPECT_EQ(velto_coap_code_from_decimal(decimal), byte) << decimal;
        // Converts the table's byte back to decimal without the codec, so a mistyped row is caught
        // as well.
        EXPECT_EQ((byte / 32) * 100 + (byte & 0x1F), decimal);
    }
    EXPECT_STREQ(velto_coap_error_to_string(0), "VELTO_COAP_ERROR_OK");
    EXPECT_STREQ(velto_coap_error_to_string(1), "VELTO_COAP_ERROR_OUT_OF_MEMORY");
    EXPECT_STREQ(velto_coap_error_to_string(2), "VELTO_COAP_ERROR_NO_CONNECTION");
    EXPECT_STREQ(velto_coap_error_to_string(3), "VELTO_COAP_ERROR_INVALID_PARAMETER");
    // Values outside the known range, negative ones included, get a fixed text and not a null
    // pointer.
    EXPECT_STREQ(velto_coap_error_to_string(4), "Unknown velto_coap_error error code");
    EXPECT_STREQ(velto_coap_error_to_string(-1), "Unknown velto_coap_error error code");
    EXPECT_EQ(velto_coap_block_size(6), 1024u);
    EXPECT_EQ(velto_coap_block_size(0), 16u);
    EXPECT_EQ(velto_coap_block_offset(2, 5), 1024u);
}

// Each entry of the code table against the c.dd form its registry gives: a
// wrong value (4.13 written as 4.08) still reads right by its name.
TEST(CoapCodec, code_table_matches_the_registries)
{
    const std::pair<uint8_t, const char*> table[] = {
        {VELTO_COAP_CODE_EMPTY, "0.00"},
        {VELTO_COAP_CODE_GET, "0.01"},
        {VELTO_COAP_CODE_POST, "0.02"},
        {VELTO_COAP_CODE_PUT, "0.03"},
        {VELTO_COAP_CODE_DELETE, "0.04"},
        {VELTO_COAP_CODE_CREATED, "2.01"},
        {VELTO_COAP_CODE_DELETED, "2.02"},
        {VELTO_COAP_CODE_VALID, "2.03"},
        {VELTO_COAP_CODE_CHANGED, "2.04"},
        {VELTO_COAP_CODE_CONTENT, "2.05"},
        {VELTO_COAP_CODE_CONTINUE, "2.31"},
        {VELTO_COAP_CODE_BAD_REQUEST, "4.00"},
        {VELTO_COAP_CODE_UNAUTHORIZED, "4.01"},
        {VELTO_COAP_CODE_BAD_OPTION, "4.02"},
        {VELTO_COAP_CODE_FORBIDDEN, "4.03"},
        {VELTO_COAP_CODE_NOT_FOUND, "4.04"},
        {VELTO_COAP_CODE_METHOD_NOT_ALLOWED, "4.05"},
        {VELTO_COAP_CODE_NOT_ACCEPTABLE, "4.06"},
        {VELTO_COAP_CODE_REQUEST_ENTITY_INCOMPLETE, "4.08"},
        {VELTO_COAP_CODE_PRECONDITION_FAILED, "4.12"},
        {VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE, "4.13"},
        {VELTO_COAP_CODE_UNSUPPORTED_CONTENT_FORMAT, "4.15"},
        {VELTO_COAP_CODE_INTERNAL_SERVER_ERROR, "5.00"},
        {VELTO_COAP_CODE_NOT_IMPLEMENTED, "5.01"},
        {VELTO_COAP_CODE_BAD_GATEWAY, "5.02"},
        {VELTO_COAP_CODE_SERVICE_UNAVAILABLE, "5.03"},
        {VELTO_COAP_CODE_GATEWAY_TIMEOUT, "5.04"},
        {VELTO_COAP_CODE_PROXYING_NOT_SUPPORTED, "5.05"},
    };
    for (auto [code, dotted] : table) {
        char written[8];
        // Splits the byte at bit 5 and pads the detail to two digits: 0x8D gives 4 and 13, written
        // "4.13", and 0x45 gives "2.05". The longest possible text, such as "7.31", fits the
        // buffer with its terminator.
        std::snprintf(written, sizeof(written), "%u.%02u", code >> 5, code & 0x1Fu);
        EXPECT_STREQ(written, dotted);
    }
}
