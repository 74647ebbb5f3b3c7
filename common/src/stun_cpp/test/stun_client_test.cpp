// The STUN driver against a real STUN server (coturn on two loopback
// addresses) and against a primary socket that loses everything.
#include <stun_cpp/stun_client.hpp>
#include <stun_cpp/stun_error.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>
#include <testing/coturn_server.h>

#include "udp_stun_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace {

using boost::asio::ip::udp;

// Collects what a completion delivered. The count lets a test tell a missing completion from a
// repeated one, and the result is a copy that can be examined after the callback has returned.
struct Outcome {
    boost::system::error_code ec;
    std::optional<velto_stun_result> result;
    int calls = 0;
};

// Ties one client to one loopback socket. Members are destroyed in reverse order, so the client
// goes before the fixture's hold on the connection, and the io context that both were built on
// goes last.
struct Fixture {
    boost::asio::io_context io;
    std::shared_ptr<velto::stun::test::UdpStunConnection> connection =
        std::make_shared<velto::stun::test::UdpStunConnection>(
            io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::optional<velto::stun::StunClient> client;
    Outcome outcome;

    Fixture()
    {
        // The client needs the connection to be built and the connection needs the client's
        // address to deliver packets, so the link is closed in two steps.
        client.emplace(io, nullptr, connection);
        connection->start(&*client);
    }
    velto::stun::StunClient::Completion completion()
    {
        // The callback writes through the fixture pointer, so the fixture has to outlive every run
        // of the io context that may call it.
        return [this](const boost::system::error_code& ec, const velto_stun_result* r) {
            outcome.ec = ec;
            // A null result leaves the optional empty, which is how the failure tests see that no
            // result came with the error.
            if (r != nullptr) {
                outcome.result = *r;
            }
            outcome.calls++;
        };
    }
    // Runs handlers in slices of 50 ms until the first completion or the limit. Reaching the limit
    // is not reported here; the tests notice it because the call count is still 0.
    void runUntilDone(std::chrono::seconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (outcome.calls == 0 && std::chrono::steady_clock::now() < end) {
            io.run_for(std::chrono::milliseconds(50));
        }
        // One more slice after the first completion gives a second one the chance to run and be
        // counted, so that a check for exactly one call means something.
        io.run_for(std::chrono::milliseconds(50));
    }
};

#define REQUIRE_COTURN()                                                                  \
    if (!velto_test::CoturnServer::installed()) {                                         \
        VELTO_SKIP_OR_FAIL() << "turnserver (Debian coturn) not installed, see make deps"; \
    }

TEST(StunClientInterop, SimpleAnalysisLearnsTheSocketsOwnEndpoint)
{
    REQUIRE_COTURN();
    velto_test::CoturnServer server("127.0.0.1", "127.0.0.2", velto_test::coturnTestPort());
    ASSERT_TRUE(server.waitReady()) << "coturn did not answer; log " << server.logPath();
    Fixture f;
    f.client->asyncAnalyzeSimple("127.0.0.1", server.port(), f.completion());
    f.runUntilDone(std::chrono::seconds(10));
    ASSERT_EQ(f.outcome.calls, 1);
    ASSERT_FALSE(f.outcome.ec) << f.outcome.ec.message();
    ASSERT_TRUE(f.outcome.result);
    auto mapped = velto::stun::toUdpEndpoint(f.outcome.result->mappedEndpoint);
    // Nothing translates addresses on loopback, so the endpoint the server saw must be the one the
    // socket is bound to.
    EXPECT_EQ(mapped, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), f.connection->port()));
    EXPECT_EQ(f.outcome.result->mapping, 0u);
    EXPECT_EQ(f.outcome.result->filtering, 0u);
}

// On loopback there is no NAT: the mapping and the filtering are both
// endpoint independent, and the server's second address and port answer
// the change requests.
TEST(StunClientInterop, FullAnalysisOnLoopbackFindsNoNat)
{
    REQUIRE_COTURN();
    velto_test::CoturnServer server("127.0.0.1", "127.0.0.2", velto_test::coturnTestPort());
    ASSERT_TRUE(server.waitReady()) << "coturn did not answer; log " << server.logPath();
    Fixture f;
    f.client->asyncAnalyze("127.0.0.1", server.port(), f.completion());
    f.runUntilDone(std::chrono::seconds(20));
    ASSERT_EQ(f.outcome.calls, 1);
    ASSERT_FALSE(f.outcome.ec) << f.outcome.ec.message();
    ASSERT_TRUE(f.outcome.result);
    EXPECT_EQ(f.outcome.result->mapping, VELTO_STUN_NAT_INDEPENDENT);
    EXPECT_EQ(f.outcome.result->filtering, VELTO_STUN_NAT_INDEPENDENT);
    EXPECT_TRUE(f.outcome.result->defectRouterTested);
    EXPECT_FALSE(f.outcome.result->defectFirewall);
    EXPECT_EQ(f.outcome.result->mappedEndpoint.port, f.connection->port());
}

// Expects seven sends and at least 3.4 seconds, or about 0.49 seconds per send on average. An
// implementation that sent its retries in one burst would pass the count but fail the time check.
TEST(StunClient, UnansweredAnalysisFailsAfterSevenSweeps)
{
    Fixture f;
    // Set before the analysis starts, so no datagram reaches port 9. Each send still reports
    // success, so the client sees silence and not a send error.
    f.connection->dropSends = true;
    auto began = std::chrono::steady_clock::now();
    f.client->asyncAnalyzeSimple("127.0.0.1", 9, f.completion());
    f.runUntilDone(std::chrono::seconds(10));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(f.outcome.calls, 1);
    EXPECT_EQ(f.outcome.ec, make_error_code(velto::stun::StunError::failed));
    EXPECT_EQ(f.outcome.ec.message(), "failed");
    EXPECT_FALSE(f.outcome.result);
    EXPECT_EQ(f.connection->sent, 7);
    EXPECT_GE(took, std::chrono::milliseconds(3400));
}

// Covers both halves of stopping: the running analysis is cancelled exactly once, and a request
// made afterwards still gets its completion.
TEST(StunClient, StopCompletesOnceWithOperationCanceled)
{
    Fixture f;
    f.connection->dropSends = true;
    f.client->asyncAnalyzeSimple("127.0.0.1", 9, f.completion());
    f.io.run_for(std::chrono::milliseconds(100));
    f.client->stop();
    // The io context does not run between the stop and this check, so a count above 0 could only
    // come from a direct call.
    EXPECT_EQ(f.outcome.calls, 0) << "the completion is posted, not called inside stop";
    f.runUntilDone(std::chrono::seconds(2));
    EXPECT_EQ(f.outcome.calls, 1);
    EXPECT_EQ(f.outcome.ec, make_error_code(velto::CommonError::operation_canceled));
    // A later analysis on the stopped client still completes once.
    Outcome later;
    f.client->asyncAnalyzeSimple("127.0.0.1", 9, [&](const boost::system::error_code& ec, const velto_stun_result*) {
        later.ec = ec;
        later.calls++;
    });
    // An unanswered analysis takes at least 3.4 seconds, so a completion within 300 ms shows that
    // the stopped client fails the request early and does not go through its sweeps.
    f.io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(later.calls, 1);
    EXPECT_TRUE(later.ec);
}

// Starting a second analysis drops the first callback silently: it gets neither a result nor an
// error. Code that waits on a completion must therefore not start another analysis on the same
// client.
TEST(StunClient, SecondRequestReplacesTheFirstCompletion)
{
    Fixture f;
    f.connection->dropSends = true;
    Outcome first;
    f.client->asyncAnalyzeSimple("127.0.0.1", 9, [&](const boost::system::error_code&, const velto_stun_result*) {
        first.calls++;
    });
    f.client->asyncAnalyzeSimple("127.0.0.1", 9, f.completion());
    f.io.run_for(std::chrono::milliseconds(100));
    // Stopping ends the second analysis at once, which saves waiting for all its sweeps.
    f.client->stop();
    f.runUntilDone(std::chrono::seconds(2));
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(f.outcome.calls, 1);
}

// Pins the exact texts, including the underscore in the message for 3. The value 7 gets the
// fallback text with the number appended.
TEST(StunError, NamesAndMessages)
{
    const auto& cat = velto::stun::StunError::instance();
    EXPECT_STREQ(cat.name(), "Stun errors");
    EXPECT_EQ(cat.message(0), "ok");
    EXPECT_EQ(cat.message(2), "no valid endpoint");
    EXPECT_EQ(cat.message(3), "timer_failure");
    EXPECT_EQ(cat.message(7), "default error message 7");
}

} // namespace
