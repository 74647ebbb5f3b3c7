/*
 * Pins down the byte-level helpers with fixed inputs and exact results: bounded big-endian reads
 * and writes, hex text, endpoint mapping, random ids and the version string. Readers and writers
 * both return the part of the span they did not use, which lets calls be chained, and much of the
 * checking is about what that rest is when the data or the room runs out.
 */
#include <util/byte_order.hpp>
#include <util/util.hpp>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velto::util {
namespace {

TEST(ByteOrder, ReadersAreBigEndianAndReportShortInput)
{
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    std::span<const uint8_t> all(bytes);

    auto r8 = readUint8(all);
    EXPECT_TRUE(r8.ok);
    EXPECT_EQ(r8.value, 0x01);
    EXPECT_EQ(r8.rest.size(), 8u);
    auto r16 = readUint16(all);
    EXPECT_EQ(r16.value, 0x0102);
    auto r32 = readUint32(all);
    EXPECT_EQ(r32.value, 0x01020304u);
    // The rest is a view into the caller's bytes, not a copy, so it lives only as long as they do.
    EXPECT_EQ(r32.rest.data(), bytes.data() + 4);
    auto r64 = readUint64(all);
    EXPECT_EQ(r64.value, 0x0102030405060708ull);
    EXPECT_EQ(r64.rest.size(), 1u);

    // Exactly enough bytes leaves an empty rest; one short fails with value 0.
    auto exact = readUint16(all.first(2));
    EXPECT_TRUE(exact.ok);
    EXPECT_TRUE(exact.rest.empty());
    struct Short {
        bool ok;
        uint64_t value;
        std::size_t restSize;
        const void* restData;
    };
    // The readers return different value types; this brings them to one type so that a single loop
    // can check all four.
    auto check = [](auto r) { return Short{r.ok, r.value, r.rest.size(), r.rest.data()}; };
    // Each span is one byte short: 0 of 1, 1 of 2, 3 of 4 and 7 of 8.
    for (Short s : {check(readUint8(all.first(0))), check(readUint16(all.first(1))), check(readUint32(all.first(3))),
                    check(readUint64(all.first(7)))}) {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.value, 0u);
        // The bytes that were there are not handed back, so a further read from this rest fails
        // too.
        EXPECT_EQ(s.restSize, 0u);
        EXPECT_EQ(s.restData, nullptr);
    }
}

TEST(ByteOrder, WritersStopAtTheEndOfTheBuffer)
{
    std::vector<uint8_t> buf(3, 0xEE);
    auto rest = writeUint16(0x1234, std::span<uint8_t>(buf));
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0x12, 0x34, 0xEE}));

    std::vector<uint8_t> one(1, 0xEE);
    // An empty rest comes back both when a value does not fit and when it fills the buffer
    // exactly, so the result alone does not tell the two apart.
    EXPECT_TRUE(writeUint16(0x1234, std::span<uint8_t>(one)).empty());
    EXPECT_EQ(one[0], 0xEE) << "nothing written when it does not fit";

    // Five bytes: four for the 32-bit value and one for the 8-bit value chained after it.
    std::vector<uint8_t> four(5, 0);
    auto r = writeUint32(0xA1B2C3D4, std::span<uint8_t>(four));
    r = writeUint8(0x7F, r);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(four, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0x7F}));
    EXPECT_TRUE(writeUint8(1, r).empty());
}

TEST(ByteOrder, AppendersPushMostSignificantFirst)
{
    // Starts with a byte in place, to show that appending keeps what is already there.
    std::vector<uint8_t> out = {0x05};
    appendUint8(0x01, out);
    appendUint16(0x0203, out);
    appendUint32(0x04050607, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
}

TEST(Hex, LowerCaseTwoDigitsPerByte)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(toHex(bytes), "00abff");
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(toHex(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(toHex(std::span<const uint8_t>()), "");
}

TEST(Endpoint, Ipv4BecomesMappedIpv6)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::udp;
    udp::endpoint v4(make_address("192.168.1.10"), 5592);
    auto mapped = toV4MappedEndpoint(v4);
    EXPECT_TRUE(mapped.address().is_v6());
    EXPECT_EQ(mapped.address().to_string(), "::ffff:192.168.1.10");
    EXPECT_EQ(mapped.port(), 5592);
    udp::endpoint v6(make_address("2001:db8::1"), 5592);
    EXPECT_EQ(toV4MappedEndpoint(v6), v6);
    // Mapping twice changes nothing, so callers need not know whether an endpoint was mapped
    // before.
    EXPECT_EQ(toV4MappedEndpoint(mapped), mapped);
}

TEST(RandomId, FreshBytesCoverTheWholeRange)
{
    std::set<RandomId> ids;
    std::set<uint8_t> seen;
    for (int i = 0; i < 2000; i++) {
        RandomId id = makeRandomId();
        ids.insert(id);
        seen.insert(id.begin(), id.end());
    }
    // A repeated id would make the set smaller than the number of rounds.
    EXPECT_EQ(ids.size(), 2000u);
    // 28000 random bytes miss a given value with probability (255/256)^28000, about 1e-48.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(Version, SemanticVersionWithBranchCountAndCommit)
{
    std::string v = getVersion();
    // <major>.<minor>.<patch>-<branch>.<count>+<7 hex digits>
    auto plus = v.find('+');
    ASSERT_NE(plus, std::string::npos);
    // Counts what follows the plus sign. For "1.2.3-main.45+abc1234" the sign is at 13 and the
    // size is 21, which gives 7.
    EXPECT_EQ(v.size() - plus - 1, 7u);
    EXPECT_NE(v.find('-'), std::string::npos);
    EXPECT_LT(v.find('-'), plus);
    EXPECT_EQ(getVersion(), getVersion());
}

} // namespace
} // namespace velto::util
