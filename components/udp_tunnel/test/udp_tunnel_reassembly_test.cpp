// Reassembly of tunnel datagrams in virtual time: a table of arrival
// sequences with what each must deliver, the four-slot limit, the 1000 ms
// limit on both sides of the 32-bit clock wrap, and memory bounds.

#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <udp_tunnel/vm_udp_tunnel_reassembly.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Neighbouring bytes differ by 7 and the seed sets the first one, so pieces made with different
// seeds can be told apart in a joined payload.
Bytes bytes(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; i++) {
        b[i] = (uint8_t)(seed + i * 7);
    }
    return b;
}

// Adds the type byte in front, so a payload of 2048 makes a datagram of 2049; the maximum in the
// cases counts the payload only.
Bytes whole(const Bytes& payload)
{
    // Reserved first: an insert into a one-byte vector trips a false
    // bounds warning of the optimiser.
    Bytes d;
    d.reserve(payload.size() + 1);
    d.push_back(0x00);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A fragment written by hand, so that inconsistent ones can be made.
Bytes fragment(uint64_t id, uint8_t index, uint8_t count, const Bytes& data)
{
    Bytes d;
    // The longest header made here is five bytes: type, two of id, index and count.
    d.reserve(data.size() + 5);
    d.push_back(0x01);
    // Ids from 64 on take two bytes with 0x40 marking the width, so 64 becomes 0x40 0x40. Ids must
    // stay below 16384, or their high bits would run into that mark.
    if (id < 64) {
        d.push_back((uint8_t)id);
    } else {
        d.push_back((uint8_t)(0x40 | (id >> 8)));
        d.push_back((uint8_t)id);
    }
    d.push_back(index);
    d.push_back(count);
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Step {
    Bytes datagram;
    // In milliseconds. Steps that give no time all arrive at the same instant, so nothing expires
    // in cases that are not about time.
    uint32_t at = 5000;
};

struct Receiver {
    std::vector<Bytes> delivered;
    static void deliver(const uint8_t* payload, size_t length, void* userData)
    {
        // Copies the bytes during the call, so the comparison does not depend on how long the
        // pointer stays good. An empty payload still adds an entry, which tells it from no
        // delivery.
        static_cast<Receiver*>(userData)->delivered.emplace_back(payload, payload + length);
    }
};

// One arrival sequence on a fresh state. `expected` lists the payloads in order of completion, and
// stays empty when nothing may be delivered.
struct Case {
    std::string name;
    size_t maximum;
    std::vector<Step> steps;
    std::vector<Bytes> expected;
};

std::vector<Case> cases()
{
    // The equal lengths of a, b and c let them stand as fragments before the last; `tail` is
    // shorter, which only a last fragment may be.
    const Bytes a = bytes(10, 1), b = bytes(10, 2), c = bytes(10, 3), tail = bytes(4, 4);
    const Bytes p50 = bytes(50, 5), q50 = bytes(50, 6);
    std::vector<Case> all;
    // The expected list holds one payload of no bytes, unlike the empty list of the cases that
    // deliver nothing.
    all.push_back({"whole empty payload", 2048, {{{0x00}}}, {{}}});
    all.push_back({"whole at the maximum", 2048, {{whole(bytes(2048, 9))}}, {bytes(2048, 9)}});
    all.push_back({"whole above the maximum", 2048, {{whole(bytes(2049, 9))}}, {}});
    all.push_back({"malformed headers", 2048,
                   {{{}}, {{0x02, 0x00}}, {{0x81, 0x00, 0x00, 0x02, 0x01}}, {{0x01}}, {{0x01, 0x40}},
                    {{0x01, 0x05, 0x00}}},
                   {}});
    // A fragmented payload has at least two pieces; what needs one goes whole.
    all.push_back({"count 0 and count 1", 2048, {{fragment(1, 0, 0, a)}, {fragment(1, 0, 1, a)}}, {}});
    all.push_back({"two fragments", 2048, {{fragment(1, 0, 2, a)}, {fragment(1, 1, 2, tail)}}, {join({a, tail})}});
    all.push_back(
        {"two fragments reversed", 2048, {{fragment(1, 1, 2, tail)}, {fragment(1, 0, 2, a)}}, {join({a, tail})}});
    // The last fragment may be shorter than the rest, so its own length does not tell where it
    // belongs. Index 0 shows the size to be 10, which puts the tail at 2 * 10 = 20.
    all.push_back({"three fragments 2, 0, 1", 2048,
                   {{fragment(1, 2, 3, tail)}, {fragment(1, 0, 3, a)}, {fragment(1, 1, 3, b)}},
                   {join({a, b, tail})}});
    // Fragments are matched by id. Id 7 completes first and is delivered first, with id 8 still
    // open.
    all.push_back({"interleaved ids", 2048,
                   {{fragment(7, 0, 2, a)}, {fragment(8, 1, 3, b)}, {fragment(8, 0, 3, c)}, {fragment(7, 1, 2, b)},
                    {fragment(8, 2, 3, tail)}},
                   {join({a, b}), join({c, b, tail})}});
    // A contradiction must drop what was collected. If the odd fragment were merely ignored,
    // indexes 0, 1 and 2 of 3 would all be there and the payload would come out. The cases below
    // that slip a bad fragment between good ones work the same way.
    all.push_back({"other count for the same id", 2048,
                   {{fragment(1, 0, 3, a)}, {fragment(1, 1, 2, b)}, {fragment(1, 1, 3, b)}, {fragment(1, 2, 3, c)}},
                   {}});
    all.push_back({"count 1 for an id being rebuilt", 2048,
                   {{fragment(1, 0, 2, a)}, {fragment(1, 0, 1, a)}, {fragment(1, 1, 2, b)}}, {}});
    all.push_back({"index not below the count", 2048,
                   {{fragment(1, 0, 2, a)}, {fragment(1, 2, 2, a)}, {fragment(1, 1, 2, b)}}, {}});
    all.push_back({"non-last fragments of different sizes", 2048,
                   {{fragment(1, 0, 3, a)}, {fragment(1, 1, 3, bytes(9, 1))}, {fragment(1, 2, 3, tail)}}, {}});
    all.push_back({"last larger than the others", 2048,
                   {{fragment(1, 0, 2, a)}, {fragment(1, 1, 2, bytes(11, 1))}}, {}});
    // Here the 11 bytes come before the size is known, so the conflict can only show when index 0
    // brings its 10.
    all.push_back({"last larger than the others, first", 2048,
                   {{fragment(1, 1, 2, bytes(11, 1))}, {fragment(1, 0, 2, a)}}, {}});
    all.push_back({"empty last fragment", 2048, {{fragment(1, 0, 2, a)}, {fragment(1, 1, 2, {})}}, {}});
    all.push_back({"empty first fragment, then the last", 2048,
                   {{fragment(1, 0, 2, {})}, {fragment(1, 1, 2, tail)}}, {}});
    // A repeated index costs the partial payload as well: skipping the repeat would let the last
    // fragment complete it.
    all.push_back({"duplicate fragment", 2048,
                   {{fragment(1, 0, 2, a)}, {fragment(1, 0, 2, a)}, {fragment(1, 1, 2, b)}}, {}});
    // Finished ids are not remembered, so the repeat opens a slot that still lacks index 0. The
    // payload must not be delivered twice.
    all.push_back({"duplicate after completion opens a new, incomplete one", 2048,
                   {{fragment(1, 0, 2, a)}, {fragment(1, 1, 2, b)}, {fragment(1, 1, 2, b)}},
                   {join({a, b})}});
    // 60 + 41 is 101, one over the maximum of 100, though each fragment fits by itself.
    all.push_back({"total above the maximum", 100, {{fragment(1, 0, 2, bytes(60, 1))}, {fragment(1, 1, 2, bytes(41, 1))}},
                   {}});
    all.push_back({"total at the maximum", 100, {{fragment(1, 0, 2, p50)}, {fragment(1, 1, 2, q50)}}, {join({p50, q50})}});
    all.push_back({"three fragments one byte over", 100,
                   {{fragment(1, 0, 3, p50)}, {fragment(1, 1, 3, q50)}, {fragment(1, 2, 3, {0x01})}}, {}});
    all.push_back({"whole one byte over", 100, {{whole(bytes(101, 1))}}, {}});
    all.push_back({"last fragment held until the size is known", 2048,
                   {{fragment(1, 2, 3, tail)}, {fragment(1, 1, 3, b)}, {fragment(1, 0, 3, a)}},
                   {join({a, b, tail})}});
    // Id 5 finds four slots taken and pushes out id 1. The second halves come newest first, so id
    // 1's arrives when slots are free again; sent earlier, it would itself evict another. All
    // payloads are alike, so the four deliveries are told by their number.
    all.push_back({"fifth datagram evicts the oldest", 2048,
                   {{fragment(1, 0, 2, a)},
                    {fragment(2, 0, 2, a)},
                    {fragment(3, 0, 2, a)},
                    {fragment(4, 0, 2, a)},
                    {fragment(5, 0, 2, a)},
                    {fragment(5, 1, 2, b)},
                    {fragment(4, 1, 2, b)},
                    {fragment(3, 1, 2, b)},
                    {fragment(2, 1, 2, b)},
                    {fragment(1, 1, 2, b)}},
                   {join({a, b}), join({a, b}), join({a, b}), join({a, b})}});
    // Both strangers are hopeless from one fragment. Id 5 brings 100 bytes and a last fragment
    // adds at least one, making 101. Id 6 ends with 51 bytes, and the fragment before it cannot be
    // smaller, making at least 102. They must be turned away before a slot is taken, or one of ids
    // 1 to 4 would not complete.
    all.push_back({"a fragment that cannot fit evicts nobody", 100,
                   {{fragment(1, 0, 2, a)},
                    {fragment(2, 0, 2, a)},
                    {fragment(3, 0, 2, a)},
                    {fragment(4, 0, 2, a)},
                    {fragment(5, 0, 2, bytes(100, 1))},
                    {fragment(6, 1, 2, bytes(51, 1))},
                    {fragment(1, 1, 2, b)},
                    {fragment(2, 1, 2, b)},
                    {fragment(3, 1, 2, b)},
                    {fragment(4, 1, 2, b)}},
                   {join({a, b}), join({a, b}), join({a, b}), join({a, b})}});
    all.push_back({"completes 999 ms after its first fragment", 2048,
                   {{fragment(1, 0, 2, a), 5000}, {fragment(1, 1, 2, b), 5999}}, {join({a, b})}});
    // At 6000 the age is exactly 1000 ms, which already counts as expired, so b opens a new slot.
    // Its own time runs from 6000, and c completes it at 6500; a result of c and b proves that a
    // is gone.
    all.push_back({"expired after 1000 ms, the late fragment starts anew", 2048,
                   {{fragment(1, 0, 2, a), 5000}, {fragment(1, 1, 2, b), 6000}, {fragment(1, 0, 2, c), 6500}},
                   {join({c, b})}});
    // The start lies 512 ms before the wrap, so the second fragment arrives at clock value 487.
    // The age has to be taken as a difference modulo 2^32 to come out as 999.
    all.push_back({"completes 999 ms later across the clock wrap", 2048,
                   {{fragment(1, 0, 2, a), 0xFFFFFE00u}, {fragment(1, 1, 2, b), 0xFFFFFE00u + 999}},
                   {join({a, b})}});
    all.push_back({"expires 1000 ms later across the clock wrap", 2048,
                   {{fragment(1, 0, 2, a), 0xFFFFFE00u}, {fragment(1, 1, 2, b), 0xFFFFFE00u + 1000}}, {}});
    return all;
}

TEST(UdpTunnelReassembly, DeliversWhatEachArrivalSequenceAllows)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        vm_udp_tunnel_reassembly state;
        vm_udp_tunnel_reassembly_init(&state, c.maximum, nullptr);
        Receiver receiver;
        for (const auto& step : c.steps) {
            vm_udp_tunnel_reassembly_handle(&state, step.datagram.data(), step.datagram.size(), step.at,
                                            &Receiver::deliver, &receiver);
            // The bounds are checked after each datagram, since a breach in mid-sequence could be
            // gone by the end.
            EXPECT_LE(vm_udp_tunnel_reassembly_count(&state), 4u);
            EXPECT_LE(vm_udp_tunnel_reassembly_max_buffer_size(&state), c.maximum);
        }
        EXPECT_EQ(receiver.delivered, c.expected);
        vm_udp_tunnel_reassembly_clear(&state);
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 0u);
    }
}

TEST(UdpTunnelReassembly, ExpiryIsReportedAndAppliedOnBothSidesOfTheWrap)
{
    // From 0xFFFFFFFF - 500 both slots open before the wrap and expire after it, the first at 499.
    // From 0xFFFFFFFF the second opens after the wrap. 0x7FFFFFFF crosses the sign bit, where
    // comparing the times as signed numbers would go wrong.
    const uint32_t starts[] = {5000, 0xFFFFFFFFu - 500, 0xFFFFFFFFu, 0x7FFFFFFFu};
    for (uint32_t start : starts) {
        SCOPED_TRACE(start);
        vm_udp_tunnel_reassembly state;
        vm_udp_tunnel_reassembly_init(&state, 2048, nullptr);
        Receiver receiver;
        uint32_t when = 0;
        // With no open slot there is no expiry to report.
        EXPECT_FALSE(vm_udp_tunnel_reassembly_next_expiry(&state, &when));
        Bytes first = fragment(1, 0, 2, bytes(10, 1));
        Bytes second = fragment(2, 0, 2, bytes(10, 1));
        vm_udp_tunnel_reassembly_handle(&state, first.data(), first.size(), start, &Receiver::deliver, &receiver);
        vm_udp_tunnel_reassembly_handle(&state, second.data(), second.size(), start + 300, &Receiver::deliver,
                                        &receiver);
        ASSERT_TRUE(vm_udp_tunnel_reassembly_next_expiry(&state, &when));
        EXPECT_EQ(when, start + 1000) << "the oldest slot decides";
        vm_udp_tunnel_reassembly_expire(&state, start + 999);
        // One millisecond short of the limit both slots stay; the next call reaches it exactly and
        // takes only the first.
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 2u);
        vm_udp_tunnel_reassembly_expire(&state, start + 1000);
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 1u);
        ASSERT_TRUE(vm_udp_tunnel_reassembly_next_expiry(&state, &when));
        EXPECT_EQ(when, start + 1300);
        // A clock that went back a little expires nothing.
        vm_udp_tunnel_reassembly_expire(&state, start - 10);
        // The time given lies 310 ms before this slot opened. Read as an unsigned age that would
        // be almost 2^32, far past the limit, so it has to count as negative.
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 1u);
        vm_udp_tunnel_reassembly_expire(&state, start + 1300);
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 0u);
        EXPECT_FALSE(vm_udp_tunnel_reassembly_next_expiry(&state, &when));
        EXPECT_TRUE(receiver.delivered.empty());
    }
}

// The order of opening wraps too: after 2^32 openings the slot opened last
// must not look like the oldest.
TEST(UdpTunnelReassembly, EvictionFollowsTheOpeningOrderAcrossItsWrap)
{
    vm_udp_tunnel_reassembly state;
    vm_udp_tunnel_reassembly_init(&state, 2048, nullptr);
    // Makes the counter wrap within the five openings below. A plain search for the smallest
    // number would then evict a slot opened after the wrap instead of id 1.
    state.creationCounter = 0xFFFFFFFEu;
    Receiver receiver;
    const Bytes a = bytes(10, 1);
    for (uint64_t id = 1; id <= 5; id++) {
        Bytes f = fragment(id, 0, 2, a);
        // All arrive at the same time, so only the order of opening can tell which slot is oldest.
        vm_udp_tunnel_reassembly_handle(&state, f.data(), f.size(), 100, &Receiver::deliver, &receiver);
    }
    std::vector<Bytes> expected;
    for (uint64_t id = 5; id >= 1; id--) {
        // The seed depends on the id, 80 for id 5 and 32 for id 2, so each delivery shows which
        // datagram it came from.
        Bytes f = fragment(id, 1, 2, bytes(10, (uint8_t)(id * 16)));
        vm_udp_tunnel_reassembly_handle(&state, f.data(), f.size(), 100, &Receiver::deliver, &receiver);
        if (id > 1) {
            expected.push_back(join({a, bytes(10, (uint8_t)(id * 16))}));
        }
    }
    EXPECT_EQ(receiver.delivered, expected) << "ids 5 to 2; id 1, opened first, was evicted";
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 1u) << "the late fragment of id 1 waits in a new slot";
    vm_udp_tunnel_reassembly_clear(&state);
}

// How many allocations still succeed. At 0 it stays there and each further one fails; -1 counts
// away from 0, so none fails.
int failAfter = -1;
void* failing_calloc(size_t count, size_t size)
{
    if (failAfter == 0) {
        return nullptr;
    }
    failAfter--;
    return std::calloc(count, size);
}

TEST(UdpTunnelReassembly, AllocationFailureDropsThePartialPayload)
{
    velto_common_allocator allocator{&failing_calloc, &std::free};
    const Bytes a = bytes(10, 1), tail = bytes(3, 2);
    // With 0 not even the held last fragment can be stored. With 1 it is stored and the payload
    // buffer fails, so the slot must also give up what it already holds.
    for (int budget : {0, 1}) {
        SCOPED_TRACE(budget);
        vm_udp_tunnel_reassembly state;
        vm_udp_tunnel_reassembly_init(&state, 2048, &allocator);
        Receiver receiver;
        failAfter = budget;
        // The held last fragment takes the first allocation, the buffer the second.
        for (const Bytes& f : {fragment(1, 1, 2, tail), fragment(1, 0, 2, a)}) {
            vm_udp_tunnel_reassembly_handle(&state, f.data(), f.size(), 0, &Receiver::deliver, &receiver);
        }
        EXPECT_TRUE(receiver.delivered.empty());
        EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 0u);
        failAfter = -1;
        // The same two fragments again, on the same state. Had a partial payload survived the
        // failure, they would count as duplicates and nothing would be delivered.
        for (const Bytes& f : {fragment(1, 1, 2, tail), fragment(1, 0, 2, a)}) {
            vm_udp_tunnel_reassembly_handle(&state, f.data(), f.size(), 0, &Receiver::deliver, &receiver);
        }
        EXPECT_EQ(receiver.delivered, std::vector<Bytes>{join({a, tail})}) << "memory back, delivery back";
        vm_udp_tunnel_reassembly_clear(&state);
    }
}

// The callback may feed the reassembly again, as a flow whose delivery closes
// it or answers at once would.
TEST(UdpTunnelReassembly, DeliveryMayReenter)
{
    // Keeps the state beside the record of deliveries, so that the callback reaches both through
    // its one user pointer.
    struct Reentrant {
        vm_udp_tunnel_reassembly state;
        std::vector<Bytes> delivered;
        static void deliver(const uint8_t* payload, size_t length, void* userData)
        {
            auto* self = static_cast<Reentrant*>(userData);
            self->delivered.emplace_back(payload, payload + length);
            // Only the first delivery feeds the state again, which bounds the nesting.
            if (self->delivered.size() == 1) {
                Bytes next = fragment(2, 0, 2, bytes(5, 1));
                vm_udp_tunnel_reassembly_handle(&self->state, next.data(), next.size(), 0, &deliver, self);
                // Clears the state while the outer call is still running, just after a new slot
                // was opened in it. The outer call therefore cannot count on any slot being as it
                // was before the delivery.
                vm_udp_tunnel_reassembly_clear(&self->state);
            }
        }
    } r;
    vm_udp_tunnel_reassembly_init(&r.state, 2048, nullptr);
    for (const Bytes& f : {fragment(1, 0, 2, bytes(5, 1)), fragment(1, 1, 2, bytes(5, 2))}) {
        vm_udp_tunnel_reassembly_handle(&r.state, f.data(), f.size(), 0, &Reentrant::deliver, &r);
    }
    ASSERT_EQ(r.delivered.size(), 1u);
    EXPECT_EQ(r.delivered[0], join({bytes(5, 1), bytes(5, 2)}));
    // Neither the finished id 1 nor the id 2 opened inside the callback may be left.
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&r.state), 0u);
}

}  // namespace
