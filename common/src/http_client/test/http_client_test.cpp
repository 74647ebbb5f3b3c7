/*
 * Runs the real client against local test servers, over TLS and plain HTTP, and checks what
 * arrives on both sides. The fixture owns the I/O context, and nothing runs until a test drives
 * it, so each test decides when callbacks can happen. A request is started with an Outcome that
 * its callback fills in; the test then runs the context until the callback has come or a limit
 * passes, and compares the outcome with what the server recorded. The cases cover identity checks,
 * broken answers, refused requests, stopping, threads and root replacement.
 */
#include "lb_server_process.hpp"

#include <http_client/http_client.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace velto::http_client {
namespace {

using nlohmann::json;
using testing::LbServer;
namespace http = boost::beast::http;

// The callback adds to the count instead of setting a flag, so a second call would show.
struct Outcome {
    int calls = 0;
    boost::system::error_code ec;
    Response response;
};

class HttpClientTest : public testing::LbServerTest {
protected:
    // Starts the servers the tests share, each given by certificate name and address; an empty
    // certificate name means plain HTTP. Without the needed tools nothing is started here.
    static void SetUpTestSuite()
    {
        if (testing::haveTestServerTools()) {
            testing::startSharedLbServers({{"server", "127.0.0.1", 0},
                                           {"server", "::1", 0},
                                           {"rogue", "127.0.0.1", 0},
                                           {"wrong_name", "127.0.0.1", 0},
                                           {"", "127.0.0.1", 0}});
        }
    }

    // Without the test root the client has only its built-in roots, and the test servers'
    // certificates must then fail.
    std::unique_ptr<HttpClientBeast> makeClient(bool trustTestRoot = true)
    {
        auto client = std::make_unique<HttpClientBeast>(io_, logger_);
        if (trustTestRoot) {
            EXPECT_FALSE(client->addRootCertificate(pki().pem("ca")));
        }
        return client;
    }
    // The callback keeps a reference to the outcome, so the outcome must live until the request
    // has ended. The count is checked right after the call, since a callback must not run inside
    // asyncRequest, even for a refused request.
    std::weak_ptr<HttpRequestOperation> start(HttpClient& client, Request request, Outcome& outcome)
    {
        auto handle = client.asyncRequest(std::move(request),
                                          [&outcome](const boost::system::error_code& ec, Response response) {
                                              outcome.calls++;
                                              outcome.ec = ec;
                                              outcome.response = std::move(response);
                                          });
        EXPECT_EQ(outcome.calls, 0) << "called inside asyncRequest";
        return handle;
    }
    // Reaching the limit leaves the count at 0, which is why callers check it afterwards.
    void runUntil(const Outcome& outcome, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        velto::testing::runIoUntil(io_, [&] { return outcome.calls > 0; }, limit);
    }
    void runFor(std::chrono::milliseconds time)
    {
        // A context that has run out of work stays stopped, and run_for would return at once
        // without this.
        io_.restart();
        io_.run_for(time);
    }
    Outcome fetch(HttpClient& client, const std::string& url, int method = static_cast<int>(http::verb::get))
    {
        Outcome outcome;
        start(client, Request{method, url, "", "", {}}, outcome);
        runUntil(outcome);
        EXPECT_EQ(outcome.calls, 1) << url;
        return outcome;
    }
    // These are the values of a default-constructed Response, which goes with every error.
    static void expectEmpty(const Response& r)
    {
        EXPECT_EQ(r.getStatusCode(), 0);
        EXPECT_EQ(r.getPayload(), "");
        EXPECT_EQ(r.getContentType(), "");
    }

    // Clients are locals of the tests, so they are destroyed before this context, which they use.
    boost::asio::io_context io_;
    std::shared_ptr<velto::testing::CaptureLogger> logger_ = std::make_shared<velto::testing::CaptureLogger>();
};

TEST_F(HttpClientTest, HttpsFetchesVerifyTheServerByNameOrAddress)
{
    // Status 404 is deliberate: an HTTP error status is still a successful exchange and must
    // arrive with an empty error code.
    const json steps = {{{"status", 404}, {"contentType", "application/json"}, {"body", "{\"a\":1}"}}};
    LbServer& v4 = lbServer(steps);
    LbServer& v6 = lbServer(steps, "server", "::1");
    ASSERT_TRUE(v4.started());
    ASSERT_TRUE(v6.started());
    auto client = makeClient();
    // Covers an IPv4 address, a name and an IPv6 address, since names and addresses take different
    // paths in the certificate check.
    for (const std::string& url : {v4.baseUrl() + "/x?y=1", v4.baseUrl("localhost") + "/x?y=1", v6.baseUrl() + "/x?y=1"}) {
        Outcome outcome = fetch(*client, url);
        ASSERT_FALSE(outcome.ec) << url << ": " << outcome.ec.message();
        EXPECT_EQ(outcome.response.getStatusCode(), 404) << url;
        EXPECT_EQ(outcome.response.getContentType(), "application/json") << url;
        EXPECT_EQ(outcome.response.getPayload(), "{\"a\":1}") << url;
    }
    auto requests = v4.requests();
    // The first two URLs lead to the same server, which therefore sees two requests, told apart by
    // their "Host" field.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/x?y=1");
    EXPECT_EQ(requests[0]["headers"]["host"], "127.0.0.1:" + std::to_string(v4.port()));
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "v5");
    EXPECT_EQ(requests[1]["headers"]["host"], "localhost:" + std::to_string(v4.port()));
    ASSERT_EQ(v6.requests().size(), 1u);
    // The IPv6 address is back in brackets here, although it is kept without them for connecting.
    EXPECT_EQ(v6.requests()[0]["headers"]["host"], "[::1]:" + std::to_string(v6.port()));
}

TEST_F(HttpClientTest, ServersTheStoreCannotVouchForAreRefused)
{
    struct Case {
        const char* what;
        std::string certificate;
        bool trustTestRoot;
        std::string host;
    };
    // The first and last cases fail on the chain, the middle two on the identity: the chain is
    // trusted there, but the certificate belongs to another name or address.
    const Case cases[] = {
        {"chain ends in a root outside the store", "rogue", true, "127.0.0.1"},
        {"certificate for another name", "wrong_name", true, "localhost"},
        {"certificate for another address", "wrong_name", true, "127.0.0.1"},
        {"only the built-in roots", "server", false, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // The logger is shared by the cases, and exactly one message is expected for each.
        logger_->clear();
        LbServer& server = lbServer({{{"status", 200}, {"body", "secret"}}}, c.certificate);
        ASSERT_TRUE(server.started());
        auto client = makeClient(c.trustTestRoot);
        Outcome outcome = fetch(*client, server.baseUrl(c.host) + "/");
        EXPECT_EQ(outcome.ec, CommonError::certificate_verification_failed) << c.what << ": " << outcome.ec.message();
        expectEmpty(outcome.response);
        auto logged = logger_->matching("Server certificate verification failed: ");
        ASSERT_EQ(logged.size(), 1u) << c.what;
        EXPECT_EQ(logged[0].module, "http_client_impl_tls");
        EXPECT_EQ(logged[0].severity, log::ERROR);
        // The refusal comes during the handshake, so the request, with whatever keys it might
        // carry, is never sent.
        EXPECT_TRUE(server.requests().empty()) << c.what;
    }
}

TEST_F(HttpClientTest, PlainHttpWorksAndAResponseWithoutContentTypeHasNone)
{
    // The null content type makes the server leave the field out; the client must report that as
    // empty text and not as an error.
    LbServer& server = lbServer({{{"status", 200}, {"contentType", nullptr}, {"body", "plain"}}}, "");
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    Outcome outcome = fetch(*client, server.baseUrl() + "/p");
    ASSERT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ(outcome.response.getStatusCode(), 200);
    EXPECT_EQ(outcome.response.getPayload(), "plain");
    EXPECT_EQ(outcome.response.getContentType(), "");
}

TEST_F(HttpClientTest, BrokenResponsesEndInAnErrorAndAnEmptyResponse)
{
    struct Case {
        const char* what;
        json step;
        // Without a value, every error is accepted, because the exact code depends on how the
        // connection broke.
        std::optional<boost::system::error_code> expected;
    };
    // The limit is 8 * 1024 * 1024 = 8388608 bytes, so the last body is one byte too long.
    const Case cases[] = {
        {"closed before answering", {{"action", "close"}}, std::nullopt},
        {"body shorter than announced", {{"action", "truncate"}, {"body", "abc"}}, std::nullopt},
        {"not HTTP at all", {{"action", "garbage"}}, std::nullopt},
        {"body over 8 MiB", {{"bodyBytes", 8388609}}, make_error_code(http::error::body_limit)},
    };
    // The steps are listed in case order, one for each request, so every fetch below meets the
    // answer of its own case.
    json steps = json::array();
    for (const auto& c : cases) {
        steps.push_back(c.step);
    }
    LbServer& server = lbServer(steps);
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    for (const auto& c : cases) {
        Outcome outcome = fetch(*client, server.baseUrl() + "/");
        ASSERT_TRUE(outcome.ec) << c.what;
        if (c.expected) {
            EXPECT_EQ(outcome.ec, *c.expected) << c.what << ": " << outcome.ec.message();
        }
        // For the truncated body this also shows that the part already received is not handed
        // over.
        expectEmpty(outcome.response);
    }
}

TEST_F(HttpClientTest, RequestsTheClientRefusesFailThroughTheCallbackWithoutThrowing)
{
    LbServer& server = lbServer({{{"status", 200}}});
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    struct Case {
        const char* what;
        Request request;
        boost::system::error_code expected;
    };
    // The malformed URL comes with an empty header name, which would be an invalid argument by
    // itself. Expecting invalid_url shows that the URL is judged first.
    const Case cases[] = {
        {"malformed URL", Request{static_cast<int>(http::verb::get), "https://a b/", "", "", {{"", ""}}},
         CommonError::invalid_url},
        {"header with a line feed", Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "",
                                            {{"x", "a\nb"}}},
         CommonError::invalid_argument},
        {"unknown method", Request{0, server.baseUrl(), "", "", {}}, CommonError::invalid_argument},
        {"trace with a body", Request{static_cast<int>(http::verb::trace), server.baseUrl(), "", "b", {}},
         CommonError::invalid_argument},
    };
    for (const auto& c : cases) {
        Outcome outcome;
        auto handle = start(*client, c.request, outcome);
        // A refused request has no operation to stop, so the handle is dead on return, while the
        // callback still waits for the context to run.
        EXPECT_TRUE(handle.expired()) << c.what;
        runUntil(outcome);
        ASSERT_EQ(outcome.calls, 1) << c.what;
        EXPECT_EQ(outcome.ec, c.expected) << c.what;
        expectEmpty(outcome.response);
    }
    // The server was reachable all along, so an empty list means that the requests were refused
    // before sending.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, StopEndsEveryRequestInFlightOnceAndLaterRequestsReportStopped)
{
    // This server never answers, so a request can only end by being stopped.
    LbServer& server = lbServer({{{"action", "hang"}}});
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    Outcome first, second, later;
    auto handle = start(*client, Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "", {}}, first);
    start(*client, Request{static_cast<int>(http::verb::post), server.baseUrl(), "", "", {}}, second);
    // Gives both requests time to get under way, so that stop meets live sessions.
    runFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(handle.expired());
    client->stop();
    // A second stop must do nothing, in particular not call the callbacks again.
    client->stop();
    runUntil(second, std::chrono::seconds(5));
    // Runs on a little longer, so that a late second callback would be counted.
    runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.ec, CommonError::stopped);
    EXPECT_EQ(second.ec, CommonError::stopped);
    // With the callback done nothing may keep the session alive; a live handle here would mean a
    // leak.
    EXPECT_TRUE(handle.expired());

    // Stopping is final for the client: a new request gets no operation and reports stopped
    // through its callback.
    EXPECT_TRUE(start(*client, Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "", {}}, later)
                    .expired());
    runUntil(later, std::chrono::seconds(5));
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.ec, CommonError::stopped);
    expectEmpty(later.response);
}

TEST_F(HttpClientTest, DestroyingTheClientOrStoppingOneHandleEndsItsRequests)
{
    LbServer& server = lbServer({{{"action", "hang"}}});
    ASSERT_TRUE(server.started());
    Outcome viaHandle, viaDestruction;
    auto client = makeClient();
    auto handle =
        start(*client, Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "", {}}, viaHandle);
    start(*client, Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "", {}}, viaDestruction);
    runFor(std::chrono::milliseconds(300));
    ASSERT_TRUE(handle.lock());
    // Stops one request directly; the other, on the same client, must stay in flight, as its count
    // of 0 confirms.
    handle.lock()->stop();
    runUntil(viaHandle, std::chrono::seconds(5));
    EXPECT_EQ(viaHandle.ec, CommonError::stopped);
    EXPECT_EQ(viaDestruction.calls, 0);
    // The callback is still delivered after the client is gone, because the context runs on and
    // the outcome is still alive.
    client.reset();
    runUntil(viaDestruction, std::chrono::seconds(5));
    EXPECT_EQ(viaDestruction.calls, 1);
    EXPECT_EQ(viaDestruction.ec, CommonError::stopped);
}

TEST_F(HttpClientTest, RequestsFromAnotherThreadRunOnTheIoThread)
{
    LbServer& server = lbServer({{{"status", 204}}});
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    Outcome outcome;
    std::thread::id callbackThread;
    // Calls asyncRequest away from the thread that runs the context. The thread is joined before
    // the context runs, so the outcome is not touched by two threads at once.
    std::thread other([&] {
        client->asyncRequest(Request{static_cast<int>(http::verb::get), server.baseUrl(), "", "", {}},
                             [&](const boost::system::error_code& ec, Response response) {
                                 callbackThread = std::this_thread::get_id();
                                 outcome.calls++;
                                 outcome.ec = ec;
                                 outcome.response = std::move(response);
                             });
    });
    other.join();
    runUntil(outcome);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ(outcome.response.getStatusCode(), 204);
    // runUntil drives the context on the test's own thread, so the callback must have run there
    // and not on the calling thread.
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
}

TEST_F(HttpClientTest, RefusedRootReplacementsKeepTheRootsInUse)
{
    LbServer& server = lbServer({{{"status", 200}, {"body", "ok"}}});
    ASSERT_TRUE(server.started());
    auto client = makeClient();
    EXPECT_EQ(client->setRootCertificates({}), CommonError::invalid_argument);
    // The list holds a usable root before the broken text. A replacement that took effect piece by
    // piece would have put that root in place, and the fetch below would fail.
    EXPECT_EQ(client->setRootCertificates({pki().pem("rogue_ca"), "no certificate here"}),
              CommonError::invalid_argument);
    // Having the PEM frame is not enough; the content must be a readable certificate too.
    EXPECT_EQ(client->addRootCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"),
              CommonError::invalid_argument);
    Outcome stillTrusted = fetch(*client, server.baseUrl());
    EXPECT_FALSE(stillTrusted.ec) << stillTrusted.ec.message();

    // An accepted list replaces the roots and does not add to them, so a server that was trusted a
    // moment ago is now refused. This also shows that the same client uses new roots for its next
    // request.
    ASSERT_FALSE(client->setRootCertificates({pki().pem("rogue_ca")}));
    Outcome replaced = fetch(*client, server.baseUrl());
    EXPECT_EQ(replaced.ec, CommonError::certificate_verification_failed);
}

} // namespace
} // namespace velto::http_client
