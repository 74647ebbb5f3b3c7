/*
 * Tests the CoAP client against an in-memory carrier that records each datagram in sent and can
 * pass it to a peer function, whose answers come back through handlePacket. The fixture's start
 * collects the completions of a request, and runUntil drives the I/O context on the test's own
 * thread, so state can be checked between steps without locks. Tests that need a full carrier set
 * holdSends, which keeps the send handlers until they are released. The last test uses the
 * implementation class directly, because it replaces the clock to move through a week at once.
 */
#include "memory_link.hpp"

#include <coap/test/coap_test_peer.hpp>
#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/coap_error.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

using namespace std::chrono_literals;
using velto::coap::CoapClient;
using velto::coap::CoapClientImpl;
using velto::coap::CoapError;
using velto::coap::CoapRequest;
using velto::coap::CoapResponse;
using velto::CommonError;
using velto::coaptest::Answer;
using velto::coaptest::Bytes;
using velto::coaptest::MemoryConnection;
using velto::coaptest::see;
using velto::coaptest::Seen;

namespace {

// One call of a completion handler, copied so that it can be checked after the handler has
// returned.
struct Result {
    boost::system::error_code ec;
    CoapResponse response;
};

// "r0", "r1", ...: the path of the i-th of many requests. Written with
// snprintf, since g++ 12 warns of a memcpy overlap in "r" + to_string in
// the Release build.
std::string numberedPath(size_t i)
{
    // Room for the longest result: the letter, 20 digits of a 64-bit size_t and the ending zero
    // make 22 bytes.
    char path[24];
    std::snprintf(path, sizeof(path), "r%zu", i);
    return path;
}

// Members are destroyed in reverse order, so the client goes first and the I/O context, which the
// client and the carrier refer to, goes last.
class CoapClientTest : public testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<MemoryConnection> connection = std::make_shared<MemoryConnection>(io);
    std::shared_ptr<CoapClient> client = std::make_shared<CoapClient>(io, logger, connection);

    // Starts a request that records every completion it gets.
    std::shared_ptr<std::vector<Result>> start(const std::shared_ptr<CoapRequest>& request)
    {
        // Shared with the handler, so a test may ignore the returned pointer and a late completion
        // still writes into a living vector.
        auto results = std::make_shared<std::vector<Result>>();
        request->asyncExecute([results](const boost::system::error_code& ec, const CoapResponse& response) {
            results->push_back({ec, response});
        });
        return results;
    }

    // Runs the I/O context until the condition holds or the time is up.
    template <typename Condition>
    bool runUntil(Condition condition, std::chrono::milliseconds limit = 2000ms)
    {
        // Works in slices of 5 ms and looks at the condition between them. The restart is needed
        // because an io_context that ran out of work stays stopped and would run nothing more. A
        // condition that is always false turns this into a plain wait for the whole limit, which
        // tests use to show that nothing further happens.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        return condition();
    }

    // Lets the current carrier's peer answer requests; a test that replaces the carrier must call
    // this again afterwards. The client is looked up when a datagram arrives, so the reply goes to
    // whichever client the fixture holds then. An empty result from answer means that the peer
    // stays silent.
    void answerWith(std::function<Bytes(const Seen&)> answer)
    {
        connection->peer = [this, answer](const Bytes& datagram) {
            Seen s = see(datagram);
            // Code 0 marks an empty message, such as the client's acknowledgment of a separate
            // response. Answering it as if it were a request would send the client a response
            // nobody asked for.
            if (s.m.code == 0) {
                return;
            }
            Bytes reply = answer(s);
            if (!reply.empty()) {
                client->handlePacket(reply);
            }
        };
    }
};

// A request that ended without a response hands its completion a default-constructed one; -1 tells
// a missing option from a real 0.
void expectDefault(const CoapResponse& r)
{
    EXPECT_EQ(r.getStatusCode(), 0);
    EXPECT_EQ(r.getContentFormat(), -1);
    EXPECT_EQ(r.getObserve(), -1);
    EXPECT_TRUE(r.getPayload().empty());
}

} // namespace

TEST_F(CoapClientTest, execute_fails_later_on_a_stopped_client_or_an_unusable_carrier)
{
    struct Case {
        const char* why;
        std::function<void()> prepare;
        boost::system::error_code expected;
    };
    // The lambdas capture the fixture by reference and run only when called, so each acts on the
    // client and carrier made for its own pass of the loop.
    const Case cases[] = {
        {"stopped client", [&] { client->stop(); }, CommonError::stopped},
        {"carrier not connected", [&] { connection->connected = false; }, CommonError::not_connected},
        {"carrier gone", [&] { connection.reset(); }, CommonError::not_connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        connection = std::make_shared<MemoryConnection>(io);
        client = std::make_shared<CoapClient>(io, logger, connection);
        auto request = client->createRequest(1, "a");
        // Comes after createRequest, so a valid request exists and it is the execution that meets
        // the stopped client or the missing carrier.
        c.prepare();
        auto results = start(request);
        EXPECT_TRUE(results->empty()) << "never inside asyncExecute";
        ASSERT_TRUE(runUntil([&] { return !results->empty(); }));
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ((*results)[0].ec, c.expected);
        expectDefault((*results)[0].response);
        // In the last case the carrier was reset, so there is no record of sent datagrams to look
        // at.
        if (connection) {
            EXPECT_TRUE(connection->sent.empty());
        }
    }
}

TEST_F(CoapClientTest, stop_ends_running_requests_before_it_returns)
{
    std::vector<std::shared_ptr<std::vector<Result>>> results;
    for (int i = 0; i < 3; ++i) {
        results.push_back(start(client->createRequest(1, "r")));
    }
    // Waits until all three are with the carrier, so that the stop meets requests that are really
    // running.
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 3; }));
    client->stop();
    for (auto& r : results) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].ec, CommonError::stopped);
        expectDefault((*r)[0].response);
    }
    // Created after the stop: its execution reports the stop, later.
    auto late = start(client->createRequest(1, "r"));
    EXPECT_TRUE(late->empty());
    ASSERT_TRUE(runUntil([&] { return !late->empty(); }));
    EXPECT_EQ((*late)[0].ec, CommonError::stopped);

    // Destroying the client stops it as well.
    client = std::make_shared<CoapClient>(io, logger, connection);
    auto running = start(client->createRequest(1, "r"));
    // The new client shares the carrier with the old one, whose three datagrams are still
    // recorded; the fourth is the new request's.
    runUntil([&] { return connection->sent.size() == 4; });
    // The running request still holds the implementation, so the stop has to come from destroying
    // the outer client, not from the implementation's last reference going away. The completion is
    // checked without running the I/O context, which shows that it ran inside the reset.
    client.reset();
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ((*running)[0].ec, CommonError::stopped);
}

TEST_F(CoapClientTest, stop_ends_requests_behind_an_owed_acknowledgment_and_everything_is_freed)
{
    // The carrier holds every datagram it is given, so after the first 16
    // the client can hand it no more: a confirmable response to the first
    // request then owes an acknowledgment that waits behind them, as does
    // the 17th request.
    connection->holdSends = true;
    std::vector<std::shared_ptr<std::vector<Result>>> results;
    // Weak, so the test itself keeps no request alive and can see at the end whether they were all
    // freed.
    std::vector<std::weak_ptr<CoapRequest>> requests;
    for (size_t i = 0; i < 17; i++) {
        auto request = client->createRequest(1, numberedPath(i));
        requests.push_back(request);
        results.push_back(start(request));
    }
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 16; }));
    // Gives a 17th datagram time to appear if the limit were not kept.
    runUntil([] { return false; }, 10ms);
    ASSERT_EQ(connection->sent.size(), 16u);
    const Seen first = see(connection->sent[0]);
    ASSERT_EQ(first.path, (std::vector<std::string>{"r0"}));
    // A confirmable 2.05 with the first request's token and a message id of its own, as a peer
    // sends a separate response. It calls for an acknowledgment, but all 16 send slots are taken.
    client->handlePacket(Answer(0, 0x45, 0x4242, first.token).bytes());
    EXPECT_EQ(connection->sent.size(), 16u) << "the acknowledgment waits for room";

    client->stop();
    // Checked in a lambda, so that a missing completion still lets the test
    // go on to what is freed.
    auto expectCompleted = [](const std::vector<Result>& r, boost::system::error_code ec, uint16_t status) {
        ASSERT_EQ(r.size(), 1u) << "completed before stop returned";
        EXPECT_EQ(r[0].ec, ec);
        EXPECT_EQ(r[0].response.getStatusCode(), status);
    };
    // Its response came in before the stop, so request 0 ends with 205, while the other 16, among
    // them the one never handed to the carrier, end as stopped.
    expectCompleted(*results[0], CoapError::ok, 205);
    for (size_t i = 1; i < results.size(); i++) {
        SCOPED_TRACE(i);
        expectCompleted(*results[i], CommonError::stopped, 0);
    }

    // The carrier goes away and only then finishes the send it held.
    auto held = std::move(connection->held);
    connection.reset();
    client.reset();
    for (auto& handler : held) {
        handler({});
    }
    // Destroys whatever the handlers captured, so that they cannot be what keeps an object alive
    // in the checks below.
    held.clear();
    runUntil([] { return false; }, 10ms);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.expired());
    }
    EXPECT_EQ(logger->getLiveObjects()["velto::coap::CoapClientImpl"], 0);
}

TEST_F(CoapClientTest, request_stop_cancels_only_a_running_request)
{
    auto idle = client->createRequest(1, "a");
    idle->stop();
    auto running = client->createRequest(1, "b");
    auto results = start(running);
    // No peer is set yet, so the request gets no answer and is still running when it is stopped.
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 1; }));
    running->stop();
    ASSERT_TRUE(runUntil([&] { return !results->empty(); }));
    EXPECT_EQ((*results)[0].ec, CommonError::stopped);

    // The idle request was not affected: it still runs normally.
    answerWith([](const Seen& s) { return Answer(2, 0x45, s.m.messageId, s.token).bytes(); });
    auto idleResults = start(idle);
    ASSERT_TRUE(runUntil([&] { return !idleResults->empty(); }));
    EXPECT_EQ((*idleResults)[0].ec, CoapError::ok);
    EXPECT_EQ((*idleResults)[0].response.getStatusCode(), 205);
}

TEST_F(CoapClientTest, set_payload_keeps_the_first_payload)
{
    const Bytes first = {1, 2, 3};
    const Bytes second = {4, 5};
    auto request = client->createRequest(2, "p");
    // The empty payload stores nothing, so the next call is still the first real payload. The
    // third call is refused, and neither its bytes nor its format 50 may show up in the datagram.
    EXPECT_EQ(request->setPayload(42, {}), CoapError::ok);
    EXPECT_EQ(request->setPayload(42, first), CoapError::ok);
    EXPECT_EQ(request->setPayload(50, second), CommonError::invalid_state);
    start(request);
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 1; }));
    Seen s = see(connection->sent[0]);
    EXPECT_EQ(s.payload, first);
    EXPECT_TRUE(s.m.hasContentFormat);
    EXPECT_EQ(s.m.contentFormat, 42);

    // An empty payload still sets the Content-Format.
    auto empty = client->createRequest(2, "p");
    EXPECT_EQ(empty->setPayload(60, {}), CoapError::ok);
    start(empty);
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 2; }));
    Seen e = see(connection->sent[1]);
    EXPECT_TRUE(e.payload.empty());
    EXPECT_EQ(e.m.contentFormat, 60);
}

TEST_F(CoapClientTest, methods_and_paths)
{
    struct Case {
        int method;
        std::string path;
        int code;
        std::vector<std::string> segments;
    };
    // Methods 0 and 7 are outside the known set and go out as GET. Leading, doubled and trailing
    // slashes add no segment, so "/a//b/" gives two, and both "" and "/" give none.
    const Case cases[] = {
        {1, "p2p/endpoints", 1, {"p2p", "endpoints"}},
        {1, "/p2p/endpoints/", 1, {"p2p", "endpoints"}},
        {0, "/a//b/", 1, {"a", "b"}},
        {7, "", 1, {}},
        {2, "iam/pairing/password-open", 2, {"iam", "pairing", "password-open"}},
        {3, "x", 3, {"x"}},
        {4, "/", 4, {}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        start(client->createRequest(c.method, c.path));
        // Nothing answers these requests, so they stay open side by side until the final stop;
        // each pass expects one more datagram than the last and reads just that one.
        ASSERT_TRUE(runUntil([&] { return connection->sent.size() == n + 1; }));
        Seen s = see(connection->sent[n++]);
        EXPECT_EQ(s.m.code, c.code);
        EXPECT_EQ(s.path, c.segments);
        EXPECT_EQ(s.m.type, VELTO_COAP_TYPE_CONFIRMABLE);
    }
    client->stop();
}

// What is ready to send goes to the carrier in one turn, in the order it
// was executed, so that the carrier can put it on the wire together; the
// carrier holds at most 16 of the client's datagrams at once, and each it
// finishes makes room for the next.
TEST_F(CoapClientTest, ready_datagrams_go_to_the_carrier_together_up_to_16)
{
    connection->holdSends = true;
    for (size_t i = 0; i < 20; i++) {
        start(client->createRequest(1, numberedPath(i)));
    }
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 16; }));
    // Four of the 20 requests are left over here; the extra wait shows that they stay back until
    // the carrier finishes a send.
    runUntil([] { return false; }, 30ms);
    EXPECT_EQ(connection->sent.size(), 16u);
    connection->releaseSends();
    ASSERT_TRUE(runUntil([&] { return connection->sent.size() == 20; }));
    // Position i must hold path i also across the boundary at 16, so the requests that had to wait
    // did not change their order.
    for (size_t i = 0; i < connection->sent.size(); i++) {
        EXPECT_EQ(see(connection->sent[i]).path, (std::vector<std::string>{numberedPath(i)}));
    }
    connection->releaseSends();
    client->stop();
}

TEST_F(CoapClientTest, responses_and_errors_reach_the_completion)
{
    struct Case {
        const char* why;
        std::function<Bytes(const Seen&)> answer;
        boost::system::error_code ec;
        uint16_t status;
        int32_t contentFormat;
        Bytes payload;
    };
    // A code byte holds the class in its upper three bits and the detail in the lower five: 0x45
    // is 2.05 and reads as 205, 0x84 is 4.04 and reads as 404. The first argument of Answer is the
    // message type, here 2 for an acknowledgment carrying the response and 3 for a reset.
    const Case cases[] = {
        {"2.05 without payload or format",
         [](const Seen& s) { return Answer(2, 0x45, s.m.messageId, s.token).bytes(); }, CoapError::ok, 205, -1, {}},
        {"2.05 with format and payload",
         [](const Seen& s) {
             return Answer(2, 0x45, s.m.messageId, s.token).uintOption(12, 50).payload({'{', '}'}).bytes();
         },
         CoapError::ok, 205, 50, {'{', '}'}},
        {"4.04", [](const Seen& s) { return Answer(2, 0x84, s.m.messageId, s.token).bytes(); }, CoapError::ok, 404,
         -1, {}},
        {"reset", [](const Seen& s) { return Answer(3, 0, s.m.messageId).bytes(); }, CoapError::no_response, 0, -1, {}},
        {"a request code", [](const Seen& s) { return Answer(2, 0x01, s.m.messageId, s.token).bytes(); },
         CommonError::bad_response, 0, -1, {}},
        {"larger than the limit",
         [](const Seen& s) { return Answer(2, 0x45, s.m.messageId, s.token).payload(Bytes(9, 1)).bytes(); },
         CoapError::response_too_large, 0, -1, {}},
        {"silence", [](const Seen&) { return Bytes(); }, CoapError::timed_out, 0, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        connection = std::make_shared<MemoryConnection>(io);
        client = std::make_shared<CoapClient>(io, logger, connection);
        // The case above the limit sends 9 bytes, one more than allowed; the largest payload in
        // the other cases has 2.
        client->setMaxResponseSize(8);
        client->setAckTimeout(5);  // the silent case gives up after 5+10+20+40+80 ms
        answerWith(c.answer);
        auto results = start(client->createRequest(1, "r"));
        ASSERT_TRUE(runUntil([&] { return !results->empty(); }));
        // Leaves time for a second completion, which the exact count after it would catch.
        runUntil([] { return false; }, 10ms);
        ASSERT_EQ(results->size(), 1u);
        const auto& r = (*results)[0];
        EXPECT_EQ(r.ec, c.ec);
        EXPECT_EQ(r.response.getStatusCode(), c.status);
        EXPECT_EQ(r.response.getContentFormat(), c.contentFormat);
        EXPECT_EQ(r.response.getPayload(), c.payload);
        // One first transmission and four retransmissions; the fifth wait, of 80 ms, ends in the
        // timeout instead of another send.
        if (std::string(c.why) == "silence") {
            EXPECT_EQ(connection->sent.size(), 5u);
        }
    }
}

TEST_F(CoapClientTest, separate_response_is_acknowledged)
{
    answerWith([this](const Seen& s) {
        // Empty acknowledgment now, the response a little later.
        boost::asio::post(io, [this, token = s.token]() {
            client->handlePacket(Answer(0, 0x45, 0x4242, token).payload({'o', 'k'}).bytes());
        });
        return Answer(2, 0, s.m.messageId).bytes();
    });
    auto results = start(client->createRequest(1, "async"));
    // Waits for the datagram as well as the completion, since the acknowledgment may reach the
    // carrier after the completion has run.
    ASSERT_TRUE(runUntil([&] { return !results->empty() && connection->sent.size() == 2; }));
    EXPECT_EQ((*results)[0].ec, CoapError::ok);
    EXPECT_EQ((*results)[0].response.getPayload(), (Bytes{'o', 'k'}));
    // 0x60 is version 1, type acknowledgment, with no token; the code is 0 and the last two bytes
    // repeat the response's message id 0x4242.
    EXPECT_EQ(connection->sent[1], (Bytes{0x60, 0x00, 0x42, 0x42}));
}

TEST_F(CoapClientTest, observe_completes_once_per_notification_and_once_at_the_end)
{
    std::optional<Seen> registration;
    connection->peer = [&](const Bytes& d) { registration = see(d); };
    auto request = client->createRequest(1, "time");
    // Must be set before the execution, because the first datagram already carries the Observe
    // option.
    velto_coap_client_request_set_observe(request->getRequest());
    auto results = start(request);
    ASSERT_TRUE(runUntil([&] { return registration.has_value(); }));
    EXPECT_TRUE(registration->m.hasObserve);
    const Bytes token = registration->token;
    // The first answer is piggybacked on the acknowledgment; the next two are non-confirmable
    // messages with ids of their own, tied to the request by the token alone. The third has no
    // Observe option, which ends the observation and makes it the final result.
    client->handlePacket(Answer(2, 0x45, registration->m.messageId, token).uintOption(6, 1).payload({'1'}).bytes());
    client->handlePacket(Answer(1, 0x45, 0x900, token).uintOption(6, 2).payload({'2'}).bytes());
    client->handlePacket(Answer(1, 0x45, 0x901, token).payload({'3'}).bytes());
    // Checked without running the I/O context, so each completion must have run inside its
    // handlePacket call.
    ASSERT_EQ(results->size(), 3u);
    const int32_t observes[] = {1, 2, -1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*results)[i].ec, CoapError::ok);
        EXPECT_EQ((*results)[i].response.getObserve(), observes[i]);
        EXPECT_EQ((*results)[i].response.getPayload(), Bytes{static_cast<uint8_t>('1' + i)});
    }
}

TEST_F(CoapClientTest, a_notification_whose_completion_stops_the_client_ends_the_request_once)
{
    std::optional<Seen> registration;
    connection->peer = [&](const Bytes& d) { registration = see(d); };
    std::weak_ptr<CoapRequest> weak;
    std::vector<boost::system::error_code> seen;
    {
        auto request = client->createRequest(1, "time");
        weak = request;
        velto_coap_client_request_set_observe(request->getRequest());
        // The first notification stops the client: the request ends inside
        // that completion and its last reference goes with it.
        request->asyncExecute([this, &seen](const boost::system::error_code& ec, const CoapResponse&) {
            seen.push_back(ec);
            // The stop calls this handler again before it returns, with the stopped error; by then
            // seen has two entries, so that inner call does not stop the client once more.
            if (seen.size() == 1) {
                client->stop();
            }
        });
    }
    ASSERT_TRUE(runUntil([&] { return registration.has_value(); }));
    client->handlePacket(
        Answer(2, 0x45, registration->m.messageId, registration->token).uintOption(6, 1).payload({'1'}).bytes());
    // Both calls happened inside the one handlePacket: the notification first, and the final
    // completion nested in it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], CoapError::ok);
    EXPECT_EQ(seen[1], CommonError::stopped);
    EXPECT_TRUE(weak.expired());
}

TEST_F(CoapClientTest, a_running_request_outlives_its_creator)
{
    answerWith([](const Seen& s) { return Answer(2, 0x44, s.m.messageId, s.token).bytes(); });
    std::weak_ptr<CoapRequest> weak;
    auto results = std::make_shared<std::vector<Result>>();
    {
        auto request = client->createRequest(3, "x");
        weak = request;
        request->asyncExecute([results](const boost::system::error_code& ec, const CoapResponse& r) {
            results->push_back({ec, r});
        });
    }
    // The creator's pointer is gone and the I/O context has not run yet, so only the request's
    // reference to itself keeps it alive.
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(runUntil([&] { return !results->empty(); }));
    EXPECT_EQ((*results)[0].response.getStatusCode(), 204);
    EXPECT_TRUE(weak.expired()) << "the self-reference goes with the final completion";
}

TEST_F(CoapClientTest, implementation_is_tracked_and_released_with_its_last_holder)
{
    auto request = client->createRequest(1, "a");
    EXPECT_EQ(logger->matching("Object created velto::coap::CoapClientImpl").size(), 1u);
    // The outer client object goes, but the request has a shared_ptr to the implementation and
    // needs its engine to free the engine request.
    client.reset();
    EXPECT_TRUE(logger->matching("Object destroyed velto::coap::CoapClientImpl").empty())
        << "the request still holds the implementation";
    request.reset();
    runUntil([] { return false; }, 10ms);
    EXPECT_EQ(logger->matching("Object destroyed velto::coap::CoapClientImpl").size(), 1u);
    EXPECT_EQ(logger->getLiveObjects()["velto::coap::CoapClientImpl"], 0);
}

TEST(CoapClientTimer, retransmits_after_a_week_without_timers)
{
    // A week of idling on a virtual clock that also crosses the 32-bit wrap.
    boost::asio::io_context io;
    auto connection = std::make_shared<MemoryConnection>(io);
    auto steady = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    // Makes the virtual clock start at 0xFFFFFF00, 256 ms before the 32-bit value wraps. The
    // subtraction may itself wrap as an unsigned 64-bit number; adding steady() in the clock
    // undoes that.
    uint64_t offset = 0xFFFFFF00u - steady();
    auto impl = std::make_shared<CoapClientImpl>(io, nullptr, connection);
    impl->setClock([&] { return steady() + offset; });
    // The clock is replaced before init, so the engine starts out in virtual time.
    impl->init();
    impl->setAckTimeout(20);

    auto first = impl->createRequest(1, "a");
    bool firstDone = false;
    first->asyncExecute([&](const boost::system::error_code&, const CoapResponse&) { firstDone = true; });
    io.run_for(100ms);
    EXPECT_GE(connection->sent.size(), 3u) << "sent at 0, 20 and 60 ms";
    first->stop();
    // Let the timer still armed for the first request fire and find nothing due.
    io.restart();
    // The third send at 60 ms is followed by a wait of 80 ms, so the leftover deadline is at 140
    // ms; the 100 ms already run and these 150 ms go past it.
    io.run_for(150ms);
    EXPECT_TRUE(firstDone);

    // The clock captures offset by reference, so this moves it on by 604,800,000 ms in one step,
    // past the 32-bit wrap, while no request is running.
    offset += 7ull * 24 * 3600 * 1000;
    connection->sent.clear();
    auto second = impl->createRequest(1, "b");
    bool secondDone = false;
    second->asyncExecute([&](const boost::system::error_code& ec, const CoapResponse&) {
        secondDone = true;
        EXPECT_EQ(ec, CoapError::timed_out);
    });
    io.restart();
    // With waits of 20, 40, 80, 160 and 320 ms the silent request times out after about 620 ms,
    // well inside the 3 seconds. If no timer were armed, the loop would end at the deadline with
    // one datagram sent.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!secondDone && std::chrono::steady_clock::now() < deadline) {
        io.run_for(10ms);
        io.restart();
    }
    EXPECT_TRUE(secondDone) << "the retransmission timer was armed";
    EXPECT_EQ(connection->sent.size(), 5u);
    impl->stop();
}
