// Sender and reassembly end to end over a lossy, duplicating, reordering
// link in virtual time. Up to four datagrams are in the air per round, their
// tunnel datagrams shuffled together; rounds are 2000 ms apart so that what a
// round leaves unfinished has expired before the next one starts. The clock
// crosses the 32-bit wrap on the way.
//
// What must come out is decided by a model of the format's rules alone: a
// whole datagram is delivered for every copy that arrives; a fragmented one
// once all its indexes have arrived with none repeated in between (a repeat
// discards what was collected, and collecting starts again with the next
// fragment of that id).

#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <udp_tunnel/vm_udp_tunnel_reassembly.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Arrival {
    size_t datagram;  // index into the round's datagrams
    int index;        // fragment index, -1 for a whole datagram
    Bytes wire;
};

struct Model {
    bool collecting = false;
    std::set<int> seen;
};

struct Receiver {
    std::vector<Bytes> delivered;
    static void deliver(const uint8_t* payload, size_t length, void* userData)
    {
        static_cast<Receiver*>(userData)->delivered.emplace_back(payload, payload + length);
    }
};

void run_seed(uint32_t seed)
{
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };

    const size_t maximum = VM_UDP_TUNNEL_MAX_UDP_PAYLOAD;
    vm_udp_tunnel_reassembly state;
    vm_udp_tunnel_reassembly_init(&state, maximum, nullptr);
    Receiver receiver;
    const uint64_t idStarts[] = {0, 60, 16380, (1ull << 30) - 3, VM_UDP_TUNNEL_MAX_DATAGRAM_ID - 20};
    uint64_t nextId = idStarts[uniform(0, 4)];
    // 40 rounds before the wrap.
    uint32_t clock = 0xFFFFFFFFu - 40 * 2000u;
    size_t fragmentedDelivered = 0;

    for (int round = 0; round < 400; round++) {
        clock += 2000;
        size_t room = uniform(0, 3) == 0 ? uniform(5, 40) : uniform(41, 1424);
        std::vector<Bytes> payloads;
        std::vector<Arrival> arrivals;
        size_t count = uniform(1, 4);
        for (size_t d = 0; d < count; d++) {
            size_t length;
            switch (uniform(0, 9)) {
            case 0:
                length = uniform(0, maximum);
                break;
            case 1:
                length = std::vector<size_t>{room - 1, room, maximum, maximum - 1}[uniform(0, 3)];
                break;
            default:
                length = uniform(0, 3 * room);
            }
            Bytes payload(length);
            for (auto& b : payload) {
                b = (uint8_t)rng();
            }
            vm_udp_tunnel_fragment_plan plan{};
            auto result = vm_udp_tunnel_plan(&plan, payload.data(), payload.size(), room, maximum, nextId);
            if (result == VM_UDP_TUNNEL_PLAN_REFUSED) {
                continue;
            }
            payloads.push_back(payload);
            const Bytes& kept = payloads.back();
            plan.data = kept.data();
            std::vector<Arrival> wires;
            if (result == VM_UDP_TUNNEL_PLAN_WHOLE) {
                Bytes wire(room);
                wire.resize(vm_udp_tunnel_write_whole(kept.data(), kept.size(), wire.data(), wire.size()));
                wires.push_back({payloads.size() - 1, -1, wire});
            } else {
                nextId = nextId == VM_UDP_TUNNEL_MAX_DATAGRAM_ID ? 0 : nextId + 1;
                for (int i = 0; i < plan.fragmentCount; i++) {
                    Bytes wire(room);
                    wire.resize(vm_udp_tunnel_write_fragment(&plan, (uint8_t)i, wire.data(), wire.size()));
                    ASSERT_FALSE(wire.empty());
                    wires.push_back({payloads.size() - 1, i, wire});
                }
            }
            for (auto& w : wires) {
                if (chance(0.03)) {
                    continue;  // lost
                }
                if (chance(0.03)) {
                    arrivals.push_back(w);  // duplicated
                }
                arrivals.push_back(w);
            }
        }
        std::shuffle(arrivals.begin(), arrivals.end(), rng);

        std::vector<Bytes> expected;
        std::map<size_t, Model> models;
        receiver.delivered.clear();
        for (size_t i = 0; i < arrivals.size(); i++) {
            const Arrival& a = arrivals[i];
            uint32_t at = clock + (uint32_t)(i * 999 / arrivals.size());
            vm_udp_tunnel_reassembly_handle(&state, a.wire.data(), a.wire.size(), at, &Receiver::deliver,
                                            &receiver);
            ASSERT_LE(vm_udp_tunnel_reassembly_count(&state), 4u);
            ASSERT_LE(vm_udp_tunnel_reassembly_max_buffer_size(&state), maximum);
            if (a.index < 0) {
                expected.push_back(payloads[a.datagram]);
                continue;
            }
            Model& m = models[a.datagram];
            if (!m.collecting) {
                m.collecting = true;
                m.seen = {a.index};
            } else if (m.seen.count(a.index) != 0) {
                m.collecting = false;
                m.seen.clear();
                continue;
            } else {
                m.seen.insert(a.index);
            }
            struct vm_udp_tunnel_packet p;
            ASSERT_TRUE(vm_udp_tunnel_parse(a.wire.data(), a.wire.size(), &p));
            if (m.seen.size() == p.fragmentCount) {
                expected.push_back(payloads[a.datagram]);
                m.collecting = false;
                m.seen.clear();
                fragmentedDelivered++;
            }
        }
        ASSERT_EQ(receiver.delivered.size(), expected.size()) << "round " << round;
        for (size_t i = 0; i < expected.size(); i++) {
            ASSERT_TRUE(receiver.delivered[i] == expected[i]) << "round " << round << " delivery " << i;
        }
    }
    EXPECT_GT(fragmentedDelivered, 100u) << "the run exercised reassembly";
    vm_udp_tunnel_reassembly_expire(&state, clock + 2000);
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&state), 0u);
    vm_udp_tunnel_reassembly_clear(&state);
}

TEST(UdpTunnelRoundTrip, EveryCompleteDatagramArrivesOnceAndIntact)
{
    for (uint32_t seed : {1u, 2u, 0x5EEDu}) {
        run_seed(seed);
    }
}

}  // namespace
