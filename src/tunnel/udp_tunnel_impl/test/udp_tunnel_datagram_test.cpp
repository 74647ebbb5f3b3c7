// The tunnel's face of the datagram format: the codec and the reassembler as
// the flows use them, and their times across the wrap of the tunnel's signed
// 32-bit millisecond clock.

#include <tunnel/udp_tunnel_impl/udp_tunnel_codec.hpp>
#include <tunnel/udp_tunnel_impl/udp_tunnel_impl.hpp>
#include <tunnel/udp_tunnel_impl/udp_tunnel_reassembler.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velto::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Split = UdpTunnelCodec::Split;
using SplitResult = UdpTunnelCodec::SplitResult;

// Since 5 is odd, the bytes run through all 256 values before repeating, so fragments joined in
// the wrong order would not compare equal.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    return b;
}

// Splits the payload and returns the encoded fragments, each cut to the length actually written so
// that callers can check exact sizes. It uses EXPECT because gtest's ASSERT macros need a function
// returning void.
std::vector<Bytes> fragments(const Bytes& payload, uint64_t maxPayload, uint64_t peerMax, uint64_t id,
                             SplitResult expected = SplitResult::FRAGMENTED)
{
    Split split;
    EXPECT_EQ(UdpTunnelCodec::split(split, payload, maxPayload, peerMax, id), expected);
    std::vector<Bytes> out;
    for (uint8_t i = 0; i < split.fragmentCount; i++) {
        Bytes buffer(maxPayload);
        std::size_t n = UdpTunnelCodec::writeFragment(split, i, buffer);
        EXPECT_GT(n, 0u);
        buffer.resize(n);
        out.push_back(buffer);
    }
    return out;
}

TEST(UdpTunnelCodecTest, WritesTheFormsOfTheFormat)
{
    Bytes out(1022);
    EXPECT_EQ(UdpTunnelCodec::writeUnfragmented({}, out), 1u);
    EXPECT_EQ(out[0], 0x00);
    Split split;
    // One type byte plus 1021 payload bytes fill the 1022 exactly, so this is the largest payload
    // here that still goes whole.
    EXPECT_EQ(UdpTunnelCodec::split(split, pattern(1021), 1022, 2048, 0), SplitResult::UNFRAGMENTED);
    EXPECT_EQ(split.fragmentCount, 0);

    // 2048 bytes with id 8: 683 + 683 + 682.
    auto three = fragments(pattern(2048), 1022, 2048, 8);
    ASSERT_EQ(three.size(), 3u);
    // With id 8 the header is four bytes: type, id, fragment index and fragment count. The sizes
    // below follow from it: 683 + 4 = 687 and 682 + 4 = 686.
    EXPECT_EQ(Bytes(three[0].begin(), three[0].begin() + 4), (Bytes{0x01, 0x08, 0x00, 0x03}));
    EXPECT_EQ(Bytes(three[2].begin(), three[2].begin() + 4), (Bytes{0x01, 0x08, 0x02, 0x03}));
    EXPECT_EQ(three[0].size(), 687u);
    EXPECT_EQ(three[2].size(), 686u);
    fragments(pattern(2049), 1022, 2048, 8, SplitResult::DROP);

    // The last id takes eight bytes; past it nothing is fragmented.
    auto last = fragments(pattern(1472), 1022, 2048, UdpTunnelCodec::MAX_DATAGRAM_ID);
    ASSERT_EQ(last.size(), 2u);
    // The header is now 1 + 8 + 1 + 1 = 11 bytes, and 1472 splits into two halves of 736, so each
    // fragment has 736 + 11 = 747 bytes.
    EXPECT_EQ(last[0].size(), 747u);
    fragments(pattern(1472), 1022, 2048, UdpTunnelCodec::MAX_DATAGRAM_ID + 1, SplitResult::DROP);
    EXPECT_EQ(UdpTunnelCodec::fragmentHeaderSize(UdpTunnelCodec::MAX_DATAGRAM_ID), 11u);

    UdpTunnelCodec::Packet packet;
    ASSERT_TRUE(UdpTunnelCodec::parse(three[1], packet));
    EXPECT_TRUE(packet.fragmented);
    EXPECT_EQ(packet.datagramId, 8u);
    EXPECT_EQ(packet.fragmentIndex, 1);
    EXPECT_EQ(packet.payload.size(), 683u);
    // The packet still holds the 683 bytes of the good parse at first, so the empty payload shows
    // that a failed parse clears old results. The last input ends before its fragment count.
    for (const Bytes& bad : {Bytes{}, Bytes{0x02}, Bytes{0x01, 0x40}, Bytes{0x01, 0x05, 0x00}}) {
        EXPECT_FALSE(UdpTunnelCodec::parse(bad, packet));
        EXPECT_TRUE(packet.payload.empty());
    }
}

// Runs each test from every start time below. From the maximum minus 500 the clock wraps halfway
// through the 1000 ms limit; from -600 it passes zero instead, which must make no difference.
class ReassemblerClockTest : public ::testing::TestWithParam<int32_t> {
protected:
    std::vector<Bytes> delivered;
    // Copies the bytes, since the span is only a view of them.
    UdpTunnelReassembler::Deliver deliver = [this](std::span<const uint8_t> d) { delivered.emplace_back(d.begin(), d.end()); };
};

// Start times just before, at and after the wrap of the signed 32-bit clock.
INSTANTIATE_TEST_SUITE_P(AcrossTheWrap, ReassemblerClockTest,
                         ::testing::Values(5000, std::numeric_limits<int32_t>::max() - 500,
                                           std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                                           -1, -600));

// Adds in unsigned arithmetic, because signed overflow is undefined. For example, 2147483647 plus
// 1000 gives -2147482649. A negative ms steps back in the same way.
int32_t later(int32_t t, int32_t ms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(ms));
}

TEST_P(ReassemblerClockTest, TimeLimitHoldsWhereverTheClockStands)
{
    const int32_t start = GetParam();
    Bytes payload = pattern(2048);
    auto parts = fragments(payload, 1022, 65507, 3);

    UdpTunnelReassembler reassembler(65507);
    reassembler.handle(parts[0], start, deliver);
    int32_t when = 0;
    ASSERT_TRUE(reassembler.nextExpiry(when));
    EXPECT_EQ(when, later(start, 1000));
    reassembler.expire(later(start, 999));
    EXPECT_EQ(reassembler.count(), 1u);
    // At 999 ms the reassembly is still open, so the two missing fragments complete it one
    // millisecond before the limit.
    reassembler.handle(parts[1], later(start, 999), deliver);
    reassembler.handle(parts[2], later(start, 999), deliver);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], payload);
    // A delivered datagram leaves no reassembly behind, so nothing remains to expire.
    EXPECT_FALSE(reassembler.nextExpiry(when));

    // 1000 ms after its first fragment a reassembly is gone; the late
    // fragment opens a new one that cannot complete.
    reassembler.handle(parts[0], start, deliver);
    reassembler.handle(parts[1], later(start, 1000), deliver);
    reassembler.handle(parts[2], later(start, 1000), deliver);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(reassembler.count(), 1u);
    // The reassembly opened by the late fragment counts from its own start at 1000 ms, so it is
    // due at 2000 ms.
    reassembler.expire(later(start, 2000));
    EXPECT_EQ(reassembler.count(), 0u);
}

TEST_P(ReassemblerClockTest, DeadlineFollowsTheWrappingDifference)
{
    const int32_t nowMs = GetParam();
    auto now = std::chrono::steady_clock::now();
    // Reading the steady clock once keeps these comparisons exact.
    EXPECT_EQ(UdpTunnelImpl::reassemblyDeadline(now, nowMs, later(nowMs, 1000)), now + std::chrono::milliseconds(1000));
    EXPECT_EQ(UdpTunnelImpl::reassemblyDeadline(now, nowMs, later(nowMs, 1)), now + std::chrono::milliseconds(1));
    EXPECT_EQ(UdpTunnelImpl::reassemblyDeadline(now, nowMs, nowMs), now);
    // With nowMs at the 32-bit minimum, 1000 ms earlier is 2147482648, which a plain comparison
    // would take for the far future. The wrapping difference is -1000, and a past time yields now,
    // never an earlier deadline.
    EXPECT_EQ(UdpTunnelImpl::reassemblyDeadline(now, nowMs, later(nowMs, -1000)), now) << "already due";
}

TEST(UdpTunnelImplTest, EndpointText)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::udp;
    EXPECT_EQ(UdpTunnelImpl::endpointToString(udp::endpoint(make_address("127.0.0.1"), 5353)), "127.0.0.1:5353");
    // IPv6 addresses get no brackets, so the port is what follows the last colon.
    EXPECT_EQ(UdpTunnelImpl::endpointToString(udp::endpoint(make_address("::1"), 1)), "::1:1");
}

} // namespace
} // namespace velto::tunnel
