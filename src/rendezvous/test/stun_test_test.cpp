// The context's shared NAT test: one analysis at a time for every waiting
// request, cancellation, and a send without a socket, over a primary socket
// played by the test.
#include <rendezvous/nat_analysis.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velto::rendezvous {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Keeps a copy of each packet with its destination, so a test can read the transaction id and
// build a matching answer. Nothing reaches a network.
class RecordingSender : public PacketSender {
public:
    explicit RecordingSender(boost::asio::io_context& io) : io_(io) {}
    void asyncSendPacket(std::span<const uint8_t> packet, const udp::endpoint& ep, SendHandler handler) override
    {
        sent.emplace_back(packet.begin(), packet.end());
        destinations.push_back(ep);
        // Success is posted, so the sender's handler runs during pump() and not inside
        // asyncSendPacket.
        boost::asio::post(io_, [handler = std::move(handler)]() { handler({}); });
    }
    std::vector<Bytes> sent;
    std::vector<udp::endpoint> destinations;

private:
    boost::asio::io_context& io_;
};

// A Binding Success Response to the request, mapping 203.0.113.5:40000.
Bytes answerTo(const Bytes& request)
{
    Bytes a;
    a.reserve(32);
    // Type 0x0101 is the success response and 0x000C the length after the 20-byte header: one
    // attribute of 4 header bytes and 8 value bytes.
    for (uint8_t b : {0x01, 0x01, 0x00, 0x0C}) {
        a.push_back(b);
    }
    // Bytes 4 to 19 are the magic cookie and the 12-byte transaction id; echoing them ties the
    // answer to its request. The request must hold at least 20 bytes.
    a.insert(a.end(), request.begin() + 4, request.begin() + 20);
    // XOR-MAPPED-ADDRESS hides the port under the top half of the cookie 0x2112A442: 40000 is
    // 0x9C40, which becomes 0xBD52 and goes out as BD 52.
    uint16_t port = 40000 ^ 0x2112;
    Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port),
                  203 ^ 0x21,  0 ^ 0x12,   113 ^ 0xA4, 5 ^ 0x42};
    a.insert(a.end(), attr.begin(), attr.end());
    return a;
}

// Counts the calls as well as keeping the last values, so that a callback run twice shows up.
struct Outcome {
    int calls = 0;
    boost::system::error_code ec;
    StunResult result;
};

class StunTestTest : public ::testing::Test {
protected:
    void pump(std::chrono::milliseconds d = 30ms)
    {
        // Once an io_context runs out of work it stays stopped; without the restart a second pump
        // would run nothing.
        io.restart();
        io.run_for(d);
    }
    StunTestCallback recordInto(Outcome& o)
    {
        // Holds the outcome by reference, so the outcome must outlive the request.
        return [&o](const boost::system::error_code& ec, const StunResult& r) {
            o.calls++;
            o.ec = ec;
            o.result = r;
        };
    }

    // Declared first and so destroyed last: the sender keeps a reference to it.
    boost::asio::io_context io;
    std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>(io);
    std::shared_ptr<StunTest> test = StunTest::create(io, logger, sender);
};

TEST_F(StunTestTest, RequestsDuringOneAnalysisShareItsResult)
{
    Outcome first, second, cancelled;
    test->asyncStunTest("127.0.0.1", 3478, recordInto(first));
    auto third = test->asyncStunTest("127.0.0.1", 3478, recordInto(cancelled));
    // Another server joins the running analysis all the same.
    test->asyncStunTest("127.0.0.2", 3479, recordInto(second));
    pump();
    ASSERT_EQ(sender->sent.size(), 1u) << "one analysis, one request";
    EXPECT_EQ(sender->destinations[0], udp::endpoint(make_address("127.0.0.1"), 3478));

    test->cancelOperation(third);
    EXPECT_EQ(cancelled.calls, 0) << "posted, not called inside";
    pump();
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.ec, make_error_code(CommonError::operation_canceled));

    // An answer with another transaction id changes nothing.
    Bytes forged = answerTo(sender->sent[0]);
    // Byte 10 lies inside the transaction id (bytes 8 to 19), so the header stays well formed and
    // only the id differs.
    forged[10] ^= 1;
    test->handlePacket(forged);
    pump();
    EXPECT_EQ(first.calls, 0);

    test->handlePacket(answerTo(sender->sent[0]));
    pump();
    // The answer carries a mapped address and nothing else; both waiters get that one endpoint,
    // with mapping, filtering and firewall unset.
    for (const Outcome* o : {&first, &second}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->ec);
        ASSERT_EQ(o->result.endpoints.size(), 1u);
        EXPECT_EQ(o->result.endpoints[0], udp::endpoint(make_address("203.0.113.5"), 40000));
        EXPECT_FALSE(o->result.mapping);
        EXPECT_FALSE(o->result.filtering);
        EXPECT_FALSE(o->result.defectFirewall);
    }
    EXPECT_EQ(cancelled.calls, 1) << "a cancelled request is not answered again";
    // Cancelling a finished request, or a null one, must do nothing.
    test->cancelOperation(third);
    test->cancelOperation(nullptr);
    pump();
    EXPECT_EQ(cancelled.calls, 1);

    // The next request runs a fresh analysis with a fresh transaction id.
    Outcome later;
    test->asyncStunTest("127.0.0.1", 3478, recordInto(later));
    pump();
    ASSERT_EQ(sender->sent.size(), 2u);
    EXPECT_NE(Bytes(sender->sent[0].begin() + 8, sender->sent[0].begin() + 20),
              Bytes(sender->sent[1].begin() + 8, sender->sent[1].begin() + 20));
    // Stopping with a request still waiting completes it like a cancellation, with an empty
    // result.
    test->stop();
    pump();
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.ec, make_error_code(CommonError::operation_canceled));
    EXPECT_TRUE(later.result.endpoints.empty());
}

// Cancelling the only waiter leaves the analysis running, so a later request joins it and no
// second packet is sent.
TEST_F(StunTestTest, AnAnalysisNobodyWaitsForStillRunsAndIsDropped)
{
    Outcome gone, joined;
    auto op = test->asyncStunTest("127.0.0.1", 3478, recordInto(gone));
    pump();
    test->cancelOperation(op);
    test->asyncStunTest("127.0.0.1", 3478, recordInto(joined));
    pump();
    EXPECT_EQ(sender->sent.size(), 1u) << "the running analysis is joined";
    test->handlePacket(answerTo(sender->sent[0]));
    pump();
    EXPECT_EQ(joined.calls, 1);
    EXPECT_FALSE(joined.ec);
    // The one call came from the cancellation; the answer adds none.
    EXPECT_EQ(gone.calls, 1);
}

TEST_F(StunTestTest, ASendWithoutASocketFailsInsteadOfReachingIt)
{
    std::weak_ptr<RecordingSender> weak = sender;
    sender.reset();
    // Shows that the StunTest does not own its sender, which makes the send below run without one.
    ASSERT_TRUE(weak.expired());
    int calls = 0;
    boost::system::error_code ec;
    Bytes request(28, 0);
    test->send(request, udp::endpoint(make_address("127.0.0.1"), 3478), [&](const boost::system::error_code& e) {
        calls++;
        ec = e;
    });
    // The failure is posted too, so a caller is not re-entered from send().
    EXPECT_EQ(calls, 0);
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace velto::rendezvous
