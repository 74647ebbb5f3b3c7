#include <stun/velto_stun_codec.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>
#include <testing/velto_test_vectors.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte and drops an odd last one: "0a1" gives the single byte 10.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

using velto_test::readVectorFile;
using velto_test::vectorsDir;

void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

struct Attr {
    uint16_t type;
    Bytes value;
};

// A response with the given attributes, each padded; the length field is
// the padded size unless `length` overrides it.
Bytes response(const std::vector<Attr>& attrs, int length = -1, uint16_t type = 0x0101)
{
    Bytes body;
    for (const auto& a : attrs) {
        put16(body, a.type);
        // Counts the value without its padding: five bytes are announced as 5 but take up 8, and a
        // decoder has to round up to find the next attribute.
        put16(body, static_cast<uint16_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        while (body.size() % 4 != 0) {
            body.push_back(0);
        }
    }
    Bytes msg;
    put16(msg, type);
    // An override changes only the number written, not the bytes that follow, so 16 over a 12-byte
    // body announces more than there is.
    put16(msg, static_cast<uint16_t>(length < 0 ? body.size() : length));
    // The magic cookie comes first, then a transaction id of 1 to 12. It differs from the id in
    // the tests handed to the decoder, and decoding succeeds all the same, so matching ids is not
    // its job.
    Bytes head = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    msg.insert(msg.end(), head.begin(), head.end());
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

// Builds the value of an address attribute, 8 bytes when four address bytes are given. Port and
// address go in as passed, so a caller that wants an XORed address supplies it already XORed, and
// the family can be paired with a length that does not suit it.
Bytes ipv4Value(uint8_t family, uint16_t port, std::initializer_list<uint8_t> addr)
{
    Bytes v;
    v.reserve(4 + addr.size());
    v.push_back(0);
    v.push_back(family);
    put16(v, port);
    v.insert(v.end(), addr.begin(), addr.end());
    return v;
}

// Cuts or extends with zeros to n bytes; a bare 4-byte header becomes an IPv6 value of 20 this
// way.
Bytes sized(Bytes v, size_t n)
{
    v.resize(n, 0);
    return v;
}

std::string text(const velto_stun_endpoint& ep)
{
    return std::to_string(ep.address[0]) + "." + std::to_string(ep.address[1]) + "." + std::to_string(ep.address[2]) +
           "." + std::to_string(ep.address[3]) + ":" + std::to_string(ep.port);
}

TEST(StunCodec, RequestCarriesTheChangeFlagsAndTheTransactionId)
{
    struct Case {
        bool changeIp;
        bool changePort;
        uint8_t flags;
    };
    // Change-IP is worth 4 and change-port 2, so both together give 6.
    for (const Case& c : {Case{false, false, 0}, Case{true, false, 4}, Case{false, true, 2}, Case{true, true, 6}}) {
        velto_stun_test test{};
        test.changeIp = c.changeIp;
        test.changePort = c.changePort;
        for (int i = 0; i < 12; ++i) {
            test.transactionId[i] = static_cast<uint8_t>(0xA0 + i);
        }
        uint8_t buffer[64];
        // The filler makes an overrun visible: byte 28 must still hold it afterwards.
        memset(buffer, 0xEE, sizeof(buffer));
        ASSERT_EQ(velto_stun_encode_request(buffer, sizeof(buffer), &test), 28);
        // Type 1, length 8, the cookie, the id A0 to AB, then attribute 3 with length 4. The text
        // stops after 27 bytes, as the last byte carries the flags of the case.
        Bytes expected = fromHex("000100082112a442a0a1a2a3a4a5a6a7a8a9aaab00030004000000");
        expected.push_back(c.flags);
        EXPECT_EQ(Bytes(buffer, buffer + 28), expected) << "flags " << int(c.flags);
        EXPECT_EQ(buffer[28], 0xEE) << "nothing written after the request";
    }
    velto_stun_test test{};
    uint8_t small[28];
    // One byte too few gives 0 rather than a truncated request, while exactly 28 is enough.
    EXPECT_EQ(velto_stun_encode_request(small, 27, &test), 0);
    EXPECT_EQ(velto_stun_encode_request(small, 28, &test), 28);
}

TEST(StunCodec, PublishedSamplesDecode)
{
    auto blocks = readVectorFile(vectorsDir() + "/stun-rfc5769.txt");
    ASSERT_FALSE(blocks.empty()) << "test vectors not found in " << vectorsDir();
    // The IPv4 sample's XOR-MAPPED-ADDRESS; the unknown attributes around it
    // (SOFTWARE, MESSAGE-INTEGRITY, FINGERPRINT) are skipped.
    {
        const auto& v4 = blocks.at("2.2 Sample IPv4 Response");
        Bytes msg = fromHex(v4.at("hex"));
        // Catches a damaged vector file before the decoder is blamed for it.
        ASSERT_EQ(msg.size(), std::stoul(v4.at("length_bytes")));
        velto_stun_test test{};
        ASSERT_TRUE(velto_stun_decode_response(&test, msg.data(), static_cast<uint16_t>(msg.size())));
        EXPECT_EQ(text(test.mapped), v4.at("mapped_address") + ":" + v4.at("mapped_port"));
        EXPECT_EQ(test.mapped.type, VELTO_STUN_ENDPOINT_IPV4);
    }
    // IPv6 values are accepted and not taken.
    {
        Bytes msg = fromHex(blocks.at("2.3 Sample IPv6 Response").at("hex"));
        velto_stun_test test{};
        EXPECT_TRUE(velto_stun_decode_response(&test, msg.data(), static_cast<uint16_t>(msg.size())));
        // The port keeps the 0 it started with, which shows that the IPv6 value was passed over.
        EXPECT_EQ(test.mapped.port, 0);
    }
    // Requests are not responses.
    for (const char* name : {"2.1 Sample Request", "2.4 Sample Request with Long-Term Authentication"}) {
        Bytes msg = fromHex(blocks.at(name).at("hex"));
        velto_stun_test test{};
        EXPECT_FALSE(velto_stun_decode_response(&test, msg.data(), static_cast<uint16_t>(msg.size()))) << name;
    }
}

TEST(StunCodec, ResponsesAcceptedAndRefused)
{
    const Bytes xorZero = ipv4Value(1, 0, {0, 0, 0, 0});
    const Bytes plain = ipv4Value(1, 3478, {192, 0, 2, 7});
    Bytes truncatedAttr = response({{0x0020, xorZero}});
    // The header takes 20 bytes and the attribute type two more, so bytes 22 and 23 hold the
    // attribute's length.
    truncatedAttr[23] = 0x10;  // the attribute claims 16 bytes, 8 follow
    Bytes extraBytes = response({{0x0020, xorZero}});
    // Bytes past the message length are not attributes, even a well-formed one.
    for (uint8_t b : response({{0x0020, ipv4Value(1, 1, {1, 1, 1, 1})}})) {
        extraBytes.push_back(b);
    }
    Bytes extraAttr = response({{0x0020, xorZero}});
    Bytes tail = {0x00, 0x20, 0x00, 0x08, 0, 1, 0, 1, 1, 1, 1, 1};
    // In extraBytes a whole message follows; here an attribute stands exactly where the next one
    // would begin, so only the message length keeps the decoder from taking it.
    extraAttr.insert(extraAttr.end(), tail.begin(), tail.end());
    Bytes wrongCookie = response({{0x0020, xorZero}});
    wrongCookie[4] = 0x22;

    struct Case {
        const char* name;
        Bytes msg;
        bool accepted;
        std::string mapped;
        std::string origin;
        std::string other;
    };
    const Case cases[] = {
        {"all-zero XOR-MAPPED-ADDRESS is the cookie", response({{0x0020, xorZero}}), true, "33.18.164.66:8466",
         "0.0.0.0:0", "0.0.0.0:0"},
        {"older attribute number", response({{0x8020, xorZero}}), true, "33.18.164.66:8466", "0.0.0.0:0",
         "0.0.0.0:0"},
        {"origin and other address are not XORed",
         response({{0x802B, plain}, {0x802C, ipv4Value(1, 3479, {192, 0, 2, 8})}}), true, "0.0.0.0:0",
         "192.0.2.7:3478", "192.0.2.8:3479"},
        {"MAPPED-ADDRESS alone leaves mapped alone", response({{0x0001, plain}}), true, "0.0.0.0:0", "0.0.0.0:0",
         "0.0.0.0:0"},
        {"the later of two attributes wins", response({{0x0020, xorZero}, {0x0020, ipv4Value(1, 0x2113, {0x21, 0x12, 0xA4, 0x43})}}),
         true, "0.0.0.1:1", "0.0.0.0:0", "0.0.0.0:0"},
        {"unknown attribute with padding skipped", response({{0x8022, Bytes{'a', 'b', 'c', 'd', 'e'}}, {0x0020, xorZero}}),
         true, "33.18.164.66:8466", "0.0.0.0:0", "0.0.0.0:0"},
        {"IPv6 family of length 20 skipped", response({{0x0020, sized(ipv4Value(2, 0, {}), 20)}}), true, "0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0"},
        {"bytes after the message are ignored", extraBytes, true, "33.18.164.66:8466", "0.0.0.0:0", "0.0.0.0:0"},
        {"an attribute after the message is ignored", extraAttr, true, "33.18.164.66:8466", "0.0.0.0:0", "0.0.0.0:0"},
        {"empty message", response({}), true, "0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0"},
        {"error response", response({{0x0020, xorZero}}, -1, 0x0111), false, "", "", ""},
        {"binding request", response({{0x0020, xorZero}}, -1, 0x0001), false, "", "", ""},
        {"length larger than the datagram", response({{0x0020, xorZero}}, 16), false, "", "", ""},
        {"length not a multiple of four", response({{0x0020, xorZero}}, 11), false, "", "", ""},
        {"attribute longer than what follows", truncatedAttr, false, "", "", ""},
        {"wrong magic cookie", wrongCookie, false, "", "", ""},
        {"IPv4 family with length 12", response({{0x0020, sized(xorZero, 12)}}), false, "", "", ""},
        {"IPv6 family with length 8", response({{0x0020, ipv4Value(2, 0, {0, 0, 0, 0})}}), false, "", "", ""},
        {"unknown family", response({{0x0020, ipv4Value(3, 0, {0, 0, 0, 0})}}), false, "", "", ""},
        {"address value too short for its header", response({{0x802C, Bytes{0, 1}}}), false, "", "", ""},
    };
    for (const auto& c : cases) {
        velto_stun_test test{};
        bool ok = velto_stun_decode_response(&test, c.msg.data(), static_cast<uint16_t>(c.msg.size()));
        EXPECT_EQ(ok, c.accepted) << c.name;
        if (ok && c.accepted) {
            EXPECT_EQ(text(test.mapped), c.mapped) << c.name;
            EXPECT_EQ(text(test.responseOrigin), c.origin) << c.name;
            EXPECT_EQ(text(test.otherAddress), c.other) << c.name;
        }
    }
    // Every prefix of a well-formed response is refused or read within bounds
    // (the sanitizers catch a read past the end).
    Bytes full = response({{0x8022, Bytes{'x'}}, {0x0020, xorZero}, {0x802B, plain}, {0x802C, plain}});
    // The length field still names the whole body, so each shorter prefix holds less than it
    // announces and must be refused; below 20 bytes even the header is incomplete.
    for (size_t n = 0; n < full.size(); ++n) {
        // A vector of its own with just n bytes puts a read past the end outside the data, where a
        // sanitizer can see it.
        Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
        velto_stun_test test{};
        EXPECT_FALSE(velto_stun_decode_response(&test, prefix.data(), static_cast<uint16_t>(prefix.size())))
            << "prefix of " << n << " bytes";
    }
}

} // namespace
