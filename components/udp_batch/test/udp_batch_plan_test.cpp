// The cut of a batch into messages, as both sides' senders lay it out.

#include <udp_batch/velto_udp_batch_plan.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Datagram {
    size_t length;
    int peer;
};

// The datagram counts of the messages, laid out the way the senders do.
std::vector<size_t> plan(const std::vector<Datagram>& batch)
{
    std::vector<size_t> messages;
    size_t i = 0;
    while (i < batch.size()) {
        velto_udp_batch_run run;
        velto_udp_batch_run_start(&run, batch[i].length);
        size_t end = i + 1;
        while (end < batch.size() &&
               velto_udp_batch_run_add(&run, batch[end].length, batch[end].peer == batch[i].peer)) {
            end++;
        }
        EXPECT_EQ(run.count, end - i);
        messages.push_back(end - i);
        i = end;
    }
    return messages;
}

std::vector<Datagram> same(size_t count, size_t length, int peer = 0)
{
    return std::vector<Datagram>(count, Datagram{length, peer});
}

std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UdpBatchPlan, RunsOfOneSizeToOnePeerBecomeOneMessageWithinTheKernelsLimits)
{
    const size_t fullTrain = VELTO_UDP_BATCH_TRAIN_BYTES_MAX / VELTO_UDP_BATCH_SEGMENT_MAX;
    struct Case {
        std::string name;
        std::vector<Datagram> batch;
        std::vector<size_t> messages;
    };
    const std::vector<Case> cases = {
        {"one run", same(5, 500), {5}},
        {"a shorter datagram ends its run", same(3, 500) + same(2, 400), {4, 1}},
        {"a longer one starts a new run", same(2, 400) + same(2, 500), {2, 2}},
        {"another peer splits the run", same(2, 500) + same(1, 500, 1) + same(2, 500), {2, 1, 2}},
        {"segments at most", same(VELTO_UDP_BATCH_SEGMENTS_MAX + 6, 100), {VELTO_UDP_BATCH_SEGMENTS_MAX, 6}},
        {"train bytes at most", same(fullTrain + 1, VELTO_UDP_BATCH_SEGMENT_MAX), {fullTrain, 1}},
        {"a datagram longer than a segment goes alone", same(3, VELTO_UDP_BATCH_SEGMENT_MAX + 1), {1, 1, 1}},
        {"... and does not join a run", same(1, 1000) + same(1, VELTO_UDP_BATCH_SEGMENT_MAX + 1), {1, 1}},
        {"empty datagrams go alone", same(2, 0) + same(2, 10) + same(1, 0), {1, 1, 2, 1}},
        {"an empty batch", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan(c.batch), c.messages) << c.name;
    }
}

} // namespace
