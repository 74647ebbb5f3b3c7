/*
 * Drives the multi-endpoint TCP connector against real loopback sockets that accept, refuse or
 * hang, and checks which endpoint wins, when, and how often the callback runs. A test makes its
 * endpoints, starts a connect with the recording callback, then runs the fixture's I/O context on
 * its own thread, so callbacks run only while the test runs the context or calls into the
 * connector. The outcome lands in one shared result, whose call count tells a missing report from
 * a repeated one. Most timing checks are lower bounds, with room for timer inaccuracy.
 */
#include <util/common_error.hpp>
#include <util/tcp_connector.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velto {

// Feeds a lookup result straight in, so that tests choose the endpoints.
struct TcpMultiConnectorTestAccess {
    // Enters the connector at the point where a lookup has finished, so several endpoints can be
    // tried without a resolver. The callback may run before this returns, as it does for an empty
    // list.
    static void connectTo(TcpMultiConnector& c, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                          TcpMultiConnector::Callback callback)
    {
        TcpMultiConnector::EndpointSet set(endpoints.begin(), endpoints.end());
        c.onResolved("test", {}, set, std::move(callback));
    }
};

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Result {
    boost::system::error_code ec;
    std::unique_ptr<tcp::socket> socket;
    Clock::duration after{};
    // Counts up and is never cleared by the callback, so a second report shows as 2 instead of
    // overwriting the first unseen.
    int calls = 0;
};

class TcpConnectorTest : public ::testing::Test {
protected:
    // A listener that accepts nothing; its port connects at once.
    tcp::endpoint listening(const char* address)
    {
        // Port 0 lets the kernel choose a free port, which local_endpoint() then reports. The
        // acceptor stays in the vector because closing it would make the port refuse.
        auto& a = acceptors_.emplace_back(io_, tcp::endpoint(make_address(address), 0));
        return a.local_endpoint();
    }
    // A port that refuses: bound, never listening.
    tcp::endpoint refusing(const char* address)
    {
        // Holding the bound socket keeps the port reserved, so no other program can start
        // listening there during the test.
        auto& s = closedSockets_.emplace_back(io_);
        s.open(make_address(address).is_v6() ? tcp::v6() : tcp::v4());
        s.bind(tcp::endpoint(make_address(address), 0));
        return s.local_endpoint();
    }
    // A listener whose one-place queue is already taken: connects hang.
    tcp::endpoint hanging(const char* address)
    {
        auto& a = acceptors_.emplace_back(io_);
        tcp::endpoint at(make_address(address), 0);
        a.open(at.protocol());
        a.bind(at);
        a.listen(0);
        // This blocking connect takes the only place in the queue. Its socket must stay open in
        // the vector, and since it goes into a different vector, the reference a remains valid.
        closedSockets_.emplace_back(io_).connect(a.local_endpoint());
        return a.local_endpoint();
    }

    TcpMultiConnector::Callback record()
    {
        // The clock starts here, while the arguments of the connect call are evaluated, so after
        // covers the whole attempt.
        start_ = Clock::now();
        return [this](const boost::system::error_code& ec, std::unique_ptr<tcp::socket> socket) {
            result_.ec = ec;
            result_.socket = std::move(socket);
            result_.after = Clock::now() - start_;
            result_.calls++;
        };
    }
    void runUntilCalled(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        auto deadline = Clock::now() + limit;
        // A context that ran out of work stays stopped, and without the restart the next run would
        // return at once.
        io_.restart();
        while (result_.calls == 0 && Clock::now() < deadline) {
            io_.run_one_for(std::chrono::milliseconds(20));
        }
    }
    void runFor(std::chrono::milliseconds time)
    {
        // Unlike runUntilCalled, this goes on after a result has come, which is how the tests
        // catch late or repeated callbacks.
        io_.restart();
        io_.run_for(time);
    }

    // Declared first so that it is destroyed last: the connector, acceptors and sockets below all
    // refer to it.
    boost::asio::io_context io_;
    std::shared_ptr<TcpMultiConnector> connector_ = std::make_shared<TcpMultiConnector>(io_, nullptr);
    std::vector<tcp::acceptor> acceptors_;
    std::vector<tcp::socket> closedSockets_;
    Clock::time_point start_;
    Result result_;
};

TEST_F(TcpConnectorTest, AddressLiteralsOfBothFamiliesConnectThroughTheLookup)
{
    for (const char* address : {"127.0.0.1", "::1"}) {
        // Clears the call count and socket of the previous family, or the check for zero calls
        // would fail in the second round.
        result_ = Result();
        auto target = listening(address);
        connector_ = std::make_shared<TcpMultiConnector>(io_, nullptr);
        connector_->asyncConnect(address, std::to_string(target.port()), record());
        EXPECT_EQ(result_.calls, 0) << "the callback ran inside asyncConnect";
        runUntilCalled();
        ASSERT_EQ(result_.calls, 1) << address;
        ASSERT_FALSE(result_.ec) << address << ": " << result_.ec.message();
        ASSERT_TRUE(result_.socket);
        EXPECT_EQ(result_.socket->remote_endpoint(), target);
    }
}

TEST_F(TcpConnectorTest, ASingleRefusingEndpointFailsWithoutWaitingForTheNextSlot)
{
    auto target = refusing("127.0.0.1");
    connector_->asyncConnect("127.0.0.1", std::to_string(target.port()), record());
    runUntilCalled();
    ASSERT_EQ(result_.calls, 1);
    EXPECT_EQ(result_.ec, boost::asio::error::connection_refused);
    EXPECT_FALSE(result_.socket);
    EXPECT_LT(result_.after, std::chrono::milliseconds(450));
}

TEST_F(TcpConnectorTest, AFailedAttemptDoesNotBringTheNextOneForward)
{
    auto first = refusing("127.0.0.1");
    auto second = listening("127.0.0.2");
    // The list names the accepting endpoint first, yet the 480 ms floor can only hold if the
    // refusing one is tried before it. The refusal comes almost at once, so the remaining wait
    // shows that the next slot keeps its time.
    TcpMultiConnectorTestAccess::connectTo(*connector_, {second, first}, record());
    runUntilCalled();
    ASSERT_EQ(result_.calls, 1);
    ASSERT_FALSE(result_.ec) << result_.ec.message();
    EXPECT_EQ(result_.socket->remote_endpoint(), second);
    EXPECT_GE(result_.after, std::chrono::milliseconds(480));
}

TEST_F(TcpConnectorTest, ALaterAttemptThatConnectsWinsOverAHangingEarlierOne)
{
    auto first = hanging("127.0.0.1");
    auto second = listening("127.0.0.2");
    TcpMultiConnectorTestAccess::connectTo(*connector_, {first, second}, record());
    runUntilCalled();
    ASSERT_EQ(result_.calls, 1);
    ASSERT_FALSE(result_.ec) << result_.ec.message();
    EXPECT_EQ(result_.socket->remote_endpoint(), second);
    EXPECT_GE(result_.after, std::chrono::milliseconds(480));
    // Long enough for a leftover timer or the hanging attempt to report, had the win not ended
    // them.
    runFor(std::chrono::milliseconds(700));
    EXPECT_EQ(result_.calls, 1) << "the cancelled attempt reported again";
}

TEST_F(TcpConnectorTest, EveryAttemptFailingReportsTheLastError)
{
    auto first = refusing("127.0.0.1");
    auto second = refusing("127.0.0.2");
    TcpMultiConnectorTestAccess::connectTo(*connector_, {first, second}, record());
    runUntilCalled();
    ASSERT_EQ(result_.calls, 1);
    EXPECT_EQ(result_.ec, boost::asio::error::connection_refused);
    EXPECT_FALSE(result_.socket);
    // The first refusal alone must not end the connect: the result waits for the second endpoint's
    // slot.
    EXPECT_GE(result_.after, std::chrono::milliseconds(480));
}

TEST_F(TcpConnectorTest, StopWhileConnectingReportsStoppedOnceAndAfterItReturns)
{
    auto first = hanging("127.0.0.1");
    auto second = listening("127.0.0.2");
    TcpMultiConnectorTestAccess::connectTo(*connector_, {first, second}, record());
    // Stops at about 100 ms, before the second endpoint's slot, while the first attempt still
    // hangs.
    runFor(std::chrono::milliseconds(100));
    connector_->stop();
    EXPECT_EQ(result_.calls, 0) << "the callback ran inside stop";
    // Runs well past the moment when the second endpoint would have been tried; had that attempt
    // still started, it would connect and change the result.
    runFor(std::chrono::milliseconds(800));
    ASSERT_EQ(result_.calls, 1);
    EXPECT_EQ(result_.ec, CommonError::stopped);
    EXPECT_FALSE(result_.socket);
    connector_->stop();
    runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(result_.calls, 1);
}

TEST_F(TcpConnectorTest, NoEndpointsIsADnsFailure)
{
    TcpMultiConnectorTestAccess::connectTo(*connector_, {}, record());
    // No run of the context comes before this check, so with no endpoints the callback runs inside
    // the call.
    ASSERT_EQ(result_.calls, 1);
    EXPECT_EQ(result_.ec, CommonError::dns_lookup_failed);
}

} // namespace
} // namespace velto
