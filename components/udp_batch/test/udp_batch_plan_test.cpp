// The cut of a batch into messages that both sides' senders carry out.

#include <udp_batch/velto_udp_batch_plan.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

struct Datagram {
    size_t length;
    int peer;
};

// The plan of a batch. Each datagram names its peer from a copy of its own,
// as the senders' queues do, so that peers are told apart by their bytes.
std::vector<velto_udp_batch_message> planOf(const std::vector<Datagram>& batch, bool segments = true)
{
    std::vector<velto_udp_batch_datagram> datagrams;
    for (const Datagram& d : batch) {
        datagrams.push_back({d.length, &d.peer, sizeof(d.peer)});
    }
    std::vector<velto_udp_batch_message> messages(batch.size());
    messages.resize(velto_udp_batch_plan(datagrams.data(), datagrams.size(), segments, messages.data()));
    return messages;
}

// The datagram counts of the messages, after checking that the messages
// cover the batch in order and carry the segment size of their run.
std::vector<size_t> cut(const std::vector<Datagram>& batch, bool segments = true)
{
    std::vector<size_t> counts;
    size_t next = 0;
    for (const velto_udp_batch_message& m : planOf(batch, segments)) {
        EXPECT_EQ(m.first, next);
        EXPECT_GE(m.count, 1u);
        EXPECT_EQ(m.segmentSize, m.count > 1 ? batch[m.first].length : 0u);
        counts.push_back(m.count);
        next = m.first + m.count;
    }
    EXPECT_EQ(next, batch.size());
    return counts;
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
        {"a single datagram", same(1, 500), {1}},
        {"an empty batch", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut(c.batch), c.messages) << c.name;
    }
}

// Where the kernel refused segmentation the plan still cuts the batch, a
// message per datagram.
TEST(UdpBatchPlan, WithoutSegmentsEveryDatagramIsAMessage)
{
    EXPECT_EQ(cut(same(3, 500) + same(1, 500, 1), false), (std::vector<size_t>{1, 1, 1, 1}));
}

// A peer is its address bytes and their length: an IPv4 address stored in a
// larger record is not the same peer as the same bytes with a longer length.
TEST(UdpBatchPlan, PeersDifferByLengthAsWellAsBytes)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    sockaddr_in6 b = a;
    velto_udp_batch_datagram batch[] = {
        {100, &a, sizeof(sockaddr_in)},
        {100, &b, sizeof(sockaddr_in)},
        {100, &b, sizeof(sockaddr_in6)},
    };
    velto_udp_batch_message messages[3];
    ASSERT_EQ(velto_udp_batch_plan(batch, 3, true, messages), 2u);
    EXPECT_EQ(messages[0].count, 2u);
    EXPECT_EQ(messages[0].segmentSize, 100u);
    EXPECT_EQ(messages[1].first, 2u);
    EXPECT_EQ(messages[1].segmentSize, 0u);
}

} // namespace
