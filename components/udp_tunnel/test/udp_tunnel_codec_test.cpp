// Writing and parsing the tunnel datagram format: the planned cuts of known
// sizes, byte-exact headers, a sweep of every length against the format's
// rules, and the parser over well formed and cut-off datagrams.

#include <udp_tunnel/vm_udp_tunnel_codec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * 31 + seed + i / 251, cut to eight bits. The last term keeps the bytes from
// repeating every 256: with seed 0, byte 0 is 0 and byte 256 is 1, so a piece copied from 256
// bytes too far on does not compare equal.
Bytes pattern(size_t length, uint8_t seed = 0)
{
    Bytes b(length);
    for (size_t i = 0; i < length; i++) {
        b[i] = (uint8_t)(i * 31 + seed + i / 251);
    }
    return b;
}

std::vector<Bytes> write_all(const vm_udp_tunnel_fragment_plan& plan, size_t room)
{
    std::vector<Bytes> out;
    for (unsigned i = 0; i < plan.fragmentCount; i++) {
        Bytes buffer(room);
        size_t n = vm_udp_tunnel_write_fragment(&plan, (uint8_t)i, buffer.data(), buffer.size());
        // A refused write returns 0 and leaves an empty entry here, which the caller's check of
        // size against header then reports.
        buffer.resize(n);
        out.push_back(buffer);
    }
    return out;
}

// One call of the planner and its outcome. `room` bounds a written datagram with its header,
// `maximum` bounds the payload alone.
struct PlanCase {
    const char* name;
    size_t room;
    size_t maximum;
    uint64_t id;
    size_t length;
    vm_udp_tunnel_plan_result result;
    // A fragmented row may leave this empty; the sizes are then not compared, only the headers and
    // the joined payload.
    std::vector<size_t> fragmentBytes;  // payload bytes per fragment when fragmented
    Bytes firstHeader;                  // the first fragment's header
};

// Its header row below shows the eight-byte id form with every bit set, so one more has no
// encoding and only a whole datagram can still go.
const uint64_t kMaxId = VM_UDP_TUNNEL_MAX_DATAGRAM_ID;

// A whole datagram costs one byte, a fragment costs type, id, index and count. With room 1022 and
// a one-byte id a fragment holds 1018 bytes, so 2048 bytes need three, of 683, 683 and 682. Id 64
// takes two bytes and leaves 1017: 2035 bytes are one more than two fragments hold, so they go as
// three. The pieces are evened out instead of filled: 21 bytes at 10 per fragment become 7, 7, 7
// and not 10, 10, 1.
const PlanCase kPlanCases[] = {
    {"empty payload", 1022, 2048, 0, 0, VM_UDP_TUNNEL_PLAN_WHOLE, {}, {}},
    {"largest whole", 1022, 2048, 0, 1021, VM_UDP_TUNNEL_PLAN_WHOLE, {}, {}},
    {"one past whole", 1022, 2048, 0, 1022, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {511, 511}, {0x01, 0x00, 0x00, 0x02}},
    {"1472 bytes id 7", 1022, 2048, 7, 1472, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {736, 736}, {0x01, 0x07, 0x00, 0x02}},
    {"receiver maximum is still split", 1022, 2048, 8, 2048, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {683, 683, 682},
     {0x01, 0x08, 0x00, 0x03}},
    {"above the receiver maximum", 1022, 2048, 8, 2049, VM_UDP_TUNNEL_PLAN_REFUSED, {}, {}},
    {"two-byte id", 1022, 2048, 64, 2035, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {679, 679, 677},
     {0x01, 0x40, 0x40, 0x00, 0x03}},
    {"largest id", 1022, 2048, kMaxId, 1472, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {736, 736},
     {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02}},
    {"ids used up", 1022, 2048, kMaxId + 1, 1472, VM_UDP_TUNNEL_PLAN_REFUSED, {}, {}},
    {"ids used up, whole still goes", 1022, 2048, kMaxId + 1, 100, VM_UDP_TUNNEL_PLAN_WHOLE, {}, {}},
    {"255 fragments", 14, 65507, 1, 2550, VM_UDP_TUNNEL_PLAN_FRAGMENTED, std::vector<size_t>(255, 10),
     {0x01, 0x01, 0x00, 0xFF}},
    {"256 fragments refused", 14, 65507, 1, 2551, VM_UDP_TUNNEL_PLAN_REFUSED, {}, {}},
    {"spread evenly", 14, 65507, 2, 21, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {7, 7, 7}, {0x01, 0x02, 0x00, 0x03}},
    {"default threshold, whole", 1025, 2048, 0, 1024, VM_UDP_TUNNEL_PLAN_WHOLE, {}, {}},
    {"default threshold, split", 1025, 2048, 0, 1025, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {513, 512},
     {0x01, 0x00, 0x00, 0x02}},
    {"default threshold, 3000 bytes", 1025, 65507, 5, 3000, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {1000, 1000, 1000},
     {0x01, 0x05, 0x00, 0x03}},
    {"largest UDP payload", 1424, 65507, 0, 65507, VM_UDP_TUNNEL_PLAN_FRAGMENTED, {},
     {0x01, 0x00, 0x00, 47}},
    {"room holds no header", 4, 2048, 0, 10, VM_UDP_TUNNEL_PLAN_REFUSED, {}, {}},
    {"no room at all", 0, 2048, 0, 0, VM_UDP_TUNNEL_PLAN_REFUSED, {}, {}},
};

TEST(UdpTunnelCodec, PlansAndWritesKnownCuts)
{
    for (const auto& c : kPlanCases) {
        SCOPED_TRACE(c.name);
        Bytes payload = pattern(c.length, 3);
        vm_udp_tunnel_fragment_plan plan{};
        ASSERT_EQ(vm_udp_tunnel_plan(&plan, payload.data(), payload.size(), c.room, c.maximum, c.id), c.result);
        // Checked before the outcomes part ways, so the plan must carry the id even when it is
        // whole or refused.
        EXPECT_EQ(plan.datagramId, c.id);
        if (c.result == VM_UDP_TUNNEL_PLAN_WHOLE) {
            Bytes out(c.room);
            ASSERT_EQ(vm_udp_tunnel_write_whole(payload.data(), payload.size(), out.data(), out.size()),
                      c.length + 1);
            // Type byte 0 marks a whole datagram; the payload follows it directly.
            EXPECT_EQ(out[0], 0x00);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 1));
            EXPECT_EQ(plan.fragmentCount, 0);
            continue;
        }
        if (c.result == VM_UDP_TUNNEL_PLAN_REFUSED) {
            EXPECT_EQ(plan.fragmentCount, 0);
            continue;
        }
        std::vector<Bytes> fragments = write_all(plan, c.room);
        if (!c.fragmentBytes.empty()) {
            ASSERT_EQ(fragments.size(), c.fragmentBytes.size());
        }
        // One length serves all fragments of a row: they share the id, and index and count take
        // one byte each.
        size_t header = c.firstHeader.size();
        Bytes joined;
        for (size_t i = 0; i < fragments.size(); i++) {
            const Bytes& f = fragments[i];
            // Has to stop the test here, because the iterators below step `header` bytes into the
            // fragment.
            ASSERT_GT(f.size(), header) << i;
            EXPECT_LE(f.size(), c.room) << i;
            if (!c.fragmentBytes.empty()) {
                EXPECT_EQ(f.size() - header, c.fragmentBytes[i]) << i;
            }
            Bytes expectedHeader = c.firstHeader;
            // The row holds the header of index 0. The index is the last byte but one, before the
            // count, and nothing else may differ between fragments.
            expectedHeader[header - 2] = (uint8_t)i;
            EXPECT_EQ(Bytes(f.begin(), f.begin() + header), expectedHeader) << i;
            joined.insert(joined.end(), f.begin() + header, f.end());
        }
        EXPECT_EQ(joined, payload);
    }
}

TEST(UdpTunnelCodec, WritersRefuseWhatDoesNotFit)
{
    Bytes payload = pattern(9);
    Bytes out(10);
    EXPECT_EQ(vm_udp_tunnel_write_whole(payload.data(), 9, out.data(), 10), 10u);
    EXPECT_EQ(vm_udp_tunnel_write_whole(payload.data(), 9, out.data(), 9), 0u);
    // An empty payload may come with a null pointer, yet still needs one byte of room for its
    // type.
    EXPECT_EQ(vm_udp_tunnel_write_whole(nullptr, 0, out.data(), 0), 0u);

    Bytes big = pattern(21);
    vm_udp_tunnel_fragment_plan plan{};
    // Three fragments of 7 bytes behind a four-byte header, so the valid indexes are 0 to 2 and
    // each datagram takes 11 bytes.
    ASSERT_EQ(vm_udp_tunnel_plan(&plan, big.data(), big.size(), 14, 100, 2), VM_UDP_TUNNEL_PLAN_FRAGMENTED);
    Bytes buffer(64);
    EXPECT_EQ(vm_udp_tunnel_write_fragment(&plan, 3, buffer.data(), buffer.size()), 0u) << "index = count";
    EXPECT_EQ(vm_udp_tunnel_write_fragment(&plan, 0, buffer.data(), 10), 0u) << "header + 7 > 10";
    // The writer goes by the buffer size it is given: 11 bytes do, although the plan was made for
    // a room of 14.
    EXPECT_EQ(vm_udp_tunnel_write_fragment(&plan, 0, buffer.data(), 11), 11u);
}

// Every length from 0 to beyond what fits, for several rooms and id widths:
// each written datagram fits the room, the count is the smallest that fits,
// all fragments but the last are equal, the last is 1 to that size, and the
// pieces join to the payload.
TEST(UdpTunnelCodec, EveryLengthFollowsTheFormatRules)
{
    // Room 5 leaves one payload byte behind the shortest header of four bytes, and none once the
    // id takes two bytes or more.
    const size_t rooms[] = {5, 14, 100, 1025, 1424};
    // Both sides of the step from one id byte to two, then the first ids of the four-byte and
    // eight-byte forms, and the largest.
    const uint64_t ids[] = {0, 63, 64, 16384, 1ull << 30, kMaxId};
    Bytes payload = pattern(70000, 9);
    for (size_t room : rooms) {
        for (uint64_t id : ids) {
            size_t header = vm_udp_tunnel_fragment_header_size(id);
            // Every length near the room, then a stride, plus the edges of 255 fragments and of 65507.
            std::vector<size_t> lengths;
            // Single steps run past twice the room, which takes in the change from whole to split
            // and from two fragments to three.
            for (size_t length = 0; length < 70000; length += length < 2 * room + 50 ? 1 : 331) {
                lengths.push_back(length);
            }
            // The sizes are unsigned: a room below the header would wrap the subtraction, and an
            // equal one would wrap `most - 1`.
            if (room > header) {
                size_t most = (room - header) * 255;
                lengths.insert(lengths.end(), {most - 1, most, most + 1});
            }
            lengths.insert(lengths.end(), {65506, 65507, 65508});
            for (size_t length : lengths) {
                // For the larger rooms 255 fragments hold more than the pattern has; at room 1025
                // and id 0 that is 1021 * 255 = 260355 bytes.
                if (length > payload.size()) {
                    continue;
                }
                vm_udp_tunnel_fragment_plan plan{};
                auto result = vm_udp_tunnel_plan(&plan, payload.data(), length, room, 65507, id);
                // Whole comes first, as it does not depend on the id: a length that fits goes
                // whole even where the room could hold no fragment header.
                if (length + 1 <= room) {
                    ASSERT_EQ(result, VM_UDP_TUNNEL_PLAN_WHOLE) << room << " " << length;
                    continue;
                }
                // The test of room against header must stay in front, since it keeps the
                // subtraction after it from wrapping.
                if (room <= header || length > (room - header) * 255 || length > 65507) {
                    ASSERT_EQ(result, VM_UDP_TUNNEL_PLAN_REFUSED) << room << " " << id << " " << length;
                    continue;
                }
                ASSERT_EQ(result, VM_UDP_TUNNEL_PLAN_FRAGMENTED) << room << " " << id << " " << length;
                size_t count = plan.fragmentCount;
                ASSERT_GE(count, 2u);
                EXPECT_LT((count - 1) * (room - header), length) << "fewer fragments would fit";
                Bytes buffer(room);
                size_t offset = 0;
                for (size_t i = 0; i < count; i++) {
                    size_t written = vm_udp_tunnel_write_fragment(&plan, (uint8_t)i, buffer.data(), room);
                    ASSERT_GT(written, header);
                    size_t n = written - header;
                    if (i + 1 < count) {
                        ASSERT_EQ(n, plan.fragmentSize);
                    } else {
                        // The last piece cannot be empty when the count is the smallest: the
                        // others hold at most (count - 1) * (room - header) bytes, which is less
                        // than the length.
                        ASSERT_GE(n, 1u);
                        ASSERT_LE(n, plan.fragmentSize);
                    }
                    ASSERT_TRUE(std::equal(buffer.begin() + header, buffer.begin() + written, payload.begin() + offset));
                    offset += n;
                }
                ASSERT_EQ(offset, length) << room << " " << length;
            }
        }
    }
}

// One datagram and what the parser reads from it. Where `ok` is false the remaining columns are
// not compared.
struct ParseCase {
    const char* name;
    Bytes datagram;
    bool ok;
    bool fragmented;
    uint64_t id;
    uint8_t index;
    uint8_t count;
    size_t payloadOffset;
};

// The top two bits of the first id byte give its width: 0x40 0x40 is 64 in two bytes, 0x80 0x01
// 0x00 0x00 is 65536 in four, and 0xC0 starts eight. A longer form than needed is accepted, as the
// 7 in eight bytes shows. An empty fragment, or index 9 of count 1, parses too; refusing those is
// left to the reassembly.
const ParseCase kParseCases[] = {
    {"empty", {}, false, false, 0, 0, 0, 0},
    {"whole, empty payload", {0x00}, true, false, 0, 0, 0, 1},
    {"whole", {0x00, 0x02, 0x03}, true, false, 0, 0, 0, 1},
    {"reserved type 2", {0x02, 0x00}, false, false, 0, 0, 0, 0},
    {"reserved bit with fragment bit", {0x81, 0x00, 0x00, 0x02}, false, false, 0, 0, 0, 0},
    {"type only", {0x01}, false, false, 0, 0, 0, 0},
    {"id cut short", {0x01, 0x40}, false, false, 0, 0, 0, 0},
    {"no count", {0x01, 0x05, 0x00}, false, false, 0, 0, 0, 0},
    {"fragment without bytes", {0x01, 0x05, 0x00, 0x02}, true, true, 5, 0, 2, 4},
    {"two-byte id", {0x01, 0x40, 0x40, 0x01, 0x03, 0xAA}, true, true, 64, 1, 3, 5},
    {"long form of a small id", {0x01, 0xC0, 0, 0, 0, 0, 0, 0, 0x07, 0x01, 0x02, 0xAA}, true, true, 7, 1, 2, 11},
    {"four-byte id", {0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0xAA}, true, true, 65536, 0, 2, 7},
    {"largest id", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x05}, true, true, kMaxId, 4, 5, 11},
    {"eight-byte id cut short", {0x01, 0xC0, 0, 0, 0, 0, 0, 0, 0x07, 0x01}, false, false, 0, 0, 0, 0},
    {"index and count unchecked", {0x01, 0x00, 0x09, 0x01}, true, true, 0, 9, 1, 4},
};

TEST(UdpTunnelCodec, ParsesWellFormedAndRefusesCutOffDatagrams)
{
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.name);
        vm_udp_tunnel_packet packet{};
        // A leftover value, so that the check for a refused datagram proves the parser cleared the
        // field.
        packet.datagramId = 99;
        ASSERT_EQ(vm_udp_tunnel_parse(c.datagram.data(), c.datagram.size(), &packet), c.ok);
        if (!c.ok) {
            EXPECT_EQ(packet.datagramId, 0u) << "cleared";
            continue;
        }
        EXPECT_EQ(packet.fragmented, c.fragmented);
        EXPECT_EQ(packet.datagramId, c.id);
        EXPECT_EQ(packet.fragmentIndex, c.index);
        EXPECT_EQ(packet.fragmentCount, c.count);
        // Compares addresses, not contents: the payload points into the datagram and lives only as
        // long as it does. For a lone type byte it points just past the end, with length 0.
        EXPECT_EQ(packet.payload, c.datagram.data() + c.payloadOffset);
        EXPECT_EQ(packet.payloadLength, c.datagram.size() - c.payloadOffset);
    }
}

}  // namespace
