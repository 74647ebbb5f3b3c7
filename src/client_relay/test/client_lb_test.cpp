/*
 * Runs ClientLB against local scripted HTTP servers and checks the requests it sends, the results
 * it returns and the records it logs. Most tests script a list of answers, run one exchange per
 * answer and compare the Outcome. The fixture's io_context is driven by the test itself, so
 * completions run only inside runUntil or an explicit run. A capture logger shared with each
 * ClientLB collects the records, which are searched for secrets after every test.
 */
#include <client_relay/client_lb.hpp>
#include <client_relay/relay_error.hpp>
#include <http_client/test/lb_server_process.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto {
namespace {

using nlohmann::json;
using testing::LbServer;

// Each secret has a distinctive text, so that TearDown can find it anywhere in a log message.
constexpr const char* kServerKey = "sk-secret-server-key";
constexpr const char* kJwt = "jwt-secret-token";
constexpr const char* kConnectToken = "sct-secret-token";
constexpr const char* kRelayToken = "relay-secret-token";

// A complete and valid answer. The tests change one part of it at a time, so a failure points to
// that part.
json relayAnswer()
{
    return {{"status", "relay"},
            {"relayToken", kRelayToken},
            {"relayFingerprintsFull", {"aa11", "bb22"}},
            {"stun", {{"host", "127.0.0.1"}, {"port", 3479}}},
            {"keepAlive", {{"interval", 25000}, {"retryInterval", 1500}, {"maxRetries", 9}}},
            {"relays",
             {{{"protocol", "udp"}, {"host", "127.0.0.1"}, {"port", 4433}, {"az", "eu-1a"}},
              {{"protocol", "udp"}, {"host", "::1"}, {"port", 4434}, {"az", "eu-1b"}}}}};
}

// Wraps an answer as a server step with HTTP status 200.
json ok(json answer)
{
    return {{"status", 200}, {"json", std::move(answer)}};
}

// The byte arrays count upwards so that their hex form is easy to predict: the fingerprint starts
// a0a1a2 and the connection id 000102.
ClientLBOptions baseOptions()
{
    ClientLBOptions o;
    o.productId = "pr-12345678";
    o.deviceId = "de-abcdefgh";
    o.serverKey = kServerKey;
    for (std::size_t i = 0; i < o.clientFingerprint.size(); i++) {
        o.clientFingerprint[i] = static_cast<uint8_t>(0xa0 + i);
    }
    for (std::size_t i = 0; i < o.connectionId.size(); i++) {
        o.connectionId[i] = static_cast<uint8_t>(i);
    }
    return o;
}

// What one asyncGetRelayNode call delivered. The nodes are kept on failure too, as some tests look
// at partly filled records.
struct Outcome {
    bool completed = false;
    boost::system::error_code ec;
    RelayNodes nodes;
};

class ClientLBTest : public testing::LbServerTest {
protected:
    // Starts the shared servers once for the suite: one with the "server" certificate and one with
    // plain HTTP, in two slots each. The redirect test needs the second slot for its target.
    // Without the server tools nothing is started.
    static void SetUpTestSuite()
    {
        if (testing::haveTestServerTools()) {
            testing::startSharedLbServers(
                {{"server", "127.0.0.1", 0}, {"", "127.0.0.1", 0}, {"server", "127.0.0.1", 1}, {"", "127.0.0.1", 1}});
        }
    }
    // Runs after each test and sees the records still in the logger; a test that clears it between
    // cases leaves those of the last case.
    void TearDown() override
    {
        // Keys and tokens of the request and the relay token never reach a log.
        for (const auto& r : logger_->records()) {
            for (const char* secret : {kServerKey, kJwt, kConnectToken, kRelayToken}) {
                EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
            }
        }
    }

    // The test CA is added as a root so that the server's certificate can be verified;
    // addRootCertificate yields a false value on success. Setting the redirect count to 0 gives
    // the redirect limit a fixed starting point.
    std::shared_ptr<ClientLB> makeLB(const std::string& baseUrl, ClientLBOptions options = baseOptions())
    {
        auto lb = std::make_shared<ClientLB>(io_, logger_, std::move(options));
        EXPECT_FALSE(lb->httpClient()->addRootCertificate(pki().pem("ca")));
        lb->setBaseUrl(baseUrl);
        lb->setRedirectCount(0);
        return lb;
    }
    // Starts the call without running the io_context. The completion writes through a reference,
    // so the outcome must outlive the call. It also checks two rules of the interface: the
    // completion runs once, and not from inside asyncGetRelayNode.
    void start(const std::shared_ptr<ClientLB>& lb, Outcome& outcome)
    {
        lb->asyncGetRelayNode([&outcome](const boost::system::error_code& ec, RelayNodes nodes) {
            EXPECT_FALSE(outcome.completed) << "completed twice";
            outcome.completed = true;
            outcome.ec = ec;
            outcome.nodes = std::move(nodes);
        });
        EXPECT_FALSE(outcome.completed) << "completed inside asyncGetRelayNode";
    }
    void runUntil(const Outcome& outcome, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        testing::runIoUntil(io_, [&] { return outcome.completed; }, limit);
    }
    // One full round with a fresh ClientLB, which stays alive until the outcome is in. Callers get
    // the outcome even when it is an error and judge it themselves.
    Outcome exchange(const std::string& baseUrl, ClientLBOptions options = baseOptions())
    {
        auto lb = makeLB(baseUrl, std::move(options));
        Outcome outcome;
        start(lb, outcome);
        runUntil(outcome);
        EXPECT_TRUE(outcome.completed);
        return outcome;
    }
    // Only error-level records, so that trace output does not disturb the counts.
    std::vector<log::LogRecord> errors()
    {
        std::vector<log::LogRecord> out;
        for (auto& r : logger_->records()) {
            if (r.severity == log::ERROR) {
                out.push_back(r);
            }
        }
        return out;
    }

    boost::asio::io_context io_;
    std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
};

// Covers how the credentials choose path and headers: the server key travels in x-api-key, a JWT
// or connect token in authorization. Each token kind has its own path, and with both present the
// JWT is used.
TEST_F(ClientLBTest, TheRequestNamesItsPathHeadersAndBodyByTheCredentialsGiven)
{
    struct Case {
        const char* what;
        std::string key, jwt, sct;
        bool ignoreNotAttached;
        std::string path;
        std::optional<std::string> apiKey, authorization;
    };
    // An empty optional stands for a header that must be absent, not for one with an empty value.
    const Case cases[] = {
        {"key only", kServerKey, "", "", false, "/v1/clients/connect", kServerKey, std::nullopt},
        {"nothing", "", "", "", true, "/v1/clients/connect", std::nullopt, std::nullopt},
        {"key and jwt", kServerKey, kJwt, "", false, "/v1/clients/connect-jwt", kServerKey,
         std::string("Bearer ") + kJwt},
        {"jwt wins over sct", "", kJwt, kConnectToken, false, "/v1/clients/connect-jwt", std::nullopt,
         std::string("Bearer ") + kJwt},
        {"sct", "", "", kConnectToken, true, "/v1/clients/connect-sct", std::nullopt,
         std::string("SCT ") + kConnectToken},
    };
    // One scripted step answers all five exchanges.
    LbServer& server = lbServer({ok(relayAnswer())});
    ASSERT_TRUE(server.started());
    for (const auto& c : cases) {
        ClientLBOptions options = baseOptions();
        options.serverKey = c.key;
        options.serverJwt = c.jwt;
        options.serverConnectToken = c.sct;
        options.ignoreNotAttached = c.ignoreNotAttached;
        Outcome outcome = exchange(server.baseUrl(), options);
        EXPECT_FALSE(outcome.ec) << c.what << ": " << outcome.ec.message();
    }
    auto requests = server.requests();
    // Requests are matched to cases by index, so the counts must agree before the loop reads
    // cases[i].
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); i++) {
        const auto& c = cases[i];
        const auto& r = requests[i];
        EXPECT_EQ(r["method"], "POST") << c.what;
        EXPECT_EQ(r["path"], c.path) << c.what;
        const auto& h = r["headers"];
        EXPECT_EQ(h["content-type"], "application/json") << c.what;
        // Comparing optionals catches both a missing header and one that should not be there.
        EXPECT_EQ(h.contains("x-api-key") ? std::optional<std::string>(h["x-api-key"]) : std::nullopt, c.apiKey)
            << c.what;
        EXPECT_EQ(h.contains("authorization") ? std::optional<std::string>(h["authorization"]) : std::nullopt,
                  c.authorization)
            << c.what;
        // The body is compared as text, which pins the key order and the lack of spaces as well.
        // ignoreNotAttached is left out when false instead of being sent as false. The hex runs
        // are the counted bytes from baseOptions: a0 to bf for the fingerprint, 00 to 0d for the
        // connection id.
        std::string expected = std::string(R"({"clientFingerprintFull":")") +
                               "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf" +
                               R"(","connectionId":"000102030405060708090a0b0c0d","deviceId":"de-abcdefgh",)" +
                               (c.ignoreNotAttached ? R"("ignoreNotAttached":true,)" : "") +
                               R"("productId":"pr-12345678","veltoVersion":")" + util::getVersion() + "\"}";
        EXPECT_EQ(r["body"], expected) << c.what;
    }
}

// Checks that every part of a full answer reaches RelayNodes, using the second relay so that a
// reader stopping after the first would be noticed.
TEST_F(ClientLBTest, ARelayAnswerFillsTheWholeRecord)
{
    LbServer& server = lbServer({ok(relayAnswer())});
    ASSERT_TRUE(server.started());
    Outcome outcome = exchange(server.baseUrl());
    ASSERT_FALSE(outcome.ec) << outcome.ec.message();
    const RelayNodes& n = outcome.nodes;
    EXPECT_EQ(n.relayToken, kRelayToken);
    EXPECT_EQ(n.relayFingerprints, (std::set<std::string>{"aa11", "bb22"}));
    ASSERT_TRUE(n.stunServer);
    EXPECT_EQ(n.stunServer->host, "127.0.0.1");
    EXPECT_EQ(n.stunServer->port, 3479);
    ASSERT_TRUE(n.keepAlive);
    EXPECT_EQ(n.keepAlive->interval, 25000);
    EXPECT_EQ(n.keepAlive->retryInterval, 1500);
    EXPECT_EQ(n.keepAlive->maxRetries, 9u);
    ASSERT_EQ(n.relays.size(), 2u);
    EXPECT_EQ(n.relays[1].protocol, "udp");
    EXPECT_EQ(n.relays[1].host, "::1");
    EXPECT_EQ(n.relays[1].port, 4434);
    EXPECT_EQ(n.relays[1].az, "eu-1b");
    // The response is logged once, with one redacted value in place of the relay token.
    EXPECT_EQ(logger_->matching("got relay response: ").size(), 1u);
    EXPECT_EQ(logger_->matching("<redacted>").size(), 1u);
    EXPECT_TRUE(errors().empty());
}

// Takes the answer by value, so the caller's copy stays as it was; the same goes for without().
json with(json answer, const std::string& key, json value)
{
    answer[key] = std::move(value);
    return answer;
}

json without(json answer, const std::string& key)
{
    answer.erase(key);
    return answer;
}

// The body is sent as ready text, so the content type can be varied apart from it. The code is a
// json value to allow numbers such as 4.9 or 1e300.
json errorAnswer(int status, json code, std::string message = "", std::string contentType = "application/json")
{
    return {{"status", status}, {"contentType", contentType},
            {"body", json{{"error", {{"code", code}, {"message", message}}}}.dump()}};
}

// A table of server answers with the error each must give and the error record it must leave, if
// any.
TEST_F(ClientLBTest, AnswersMapToTheirErrorsAndLogs)
{
    // The port is a json value so that negative, oversized and boolean ports can be put in.
    auto relayWithPort = [](json port) {
        json a = relayAnswer();
        a["relays"][0]["port"] = port;
        return a;
    };
    struct Case {
        const char* what;
        json step;
        boost::system::error_code expected;
        const char* errorLog; // nullptr: no error-level record
    };
    // For 404 the body's code picks the error, and device_not_found is the fallback. A code of 4.9
    // is cut to 4 and gives unknown_device_id, while 1e300 is outside the range and falls back.
    // With a charset in the content type, code 2 has no effect either. A 201 is refused even
    // though its body is a valid relay answer.
    const Case cases[] = {
        {"json null", ok(nullptr), RelayError::invalid_json_response, nullptr},
        {"json array", ok(json::array({1})), RelayError::invalid_json_response, nullptr},
        {"numeric status", ok({{"status", 5}}), RelayError::invalid_json_response, nullptr},
        {"not json", {{"status", 200}, {"body", "{\"status\":\"relay\"} trailing"}}, RelayError::invalid_json_response, nullptr},
        {"unknown status", ok({{"status", "maybe"}}), RelayError::invalid_http_response, nullptr},
        {"201 with a relay answer", {{"status", 201}, {"json", relayAnswer()}}, RelayError::invalid_http_response,
         "POST request failed url: "},
        {"no relay token", ok(without(relayAnswer(), "relayToken")), RelayError::invalid_json_response,
         "Invalid relay json response "},
        {"empty relays", ok(with(relayAnswer(), "relays", json::array())), RelayError::invalid_json_response,
         "Invalid relay json response "},
        {"relay port out of range", ok(relayWithPort(70000)), RelayError::invalid_json_response,
         "Invalid relay json response "},
        {"relay port negative", ok(relayWithPort(-1)), RelayError::invalid_json_response, "Invalid relay json response "},
        {"relay port boolean", ok(relayWithPort(true)), RelayError::invalid_json_response, "Invalid relay json response "},
        {"relay without az", ok([] { json a = relayAnswer(); a["relays"][1].erase("az"); return a; }()),
         RelayError::invalid_json_response, "Invalid relay json response "},
        {"404 code 2", errorAnswer(404, 2), RelayError::device_not_attached, nullptr},
        {"404 code 10", errorAnswer(404, 10), RelayError::unknown_server_key, nullptr},
        {"404 code 3", errorAnswer(404, 3), RelayError::unknown_product_id, nullptr},
        {"404 code 4", errorAnswer(404, 4.9), RelayError::unknown_device_id, nullptr},
        {"404 code 7", errorAnswer(404, 7), RelayError::device_not_found, nullptr},
        {"404 code huge", errorAnswer(404, 1e300), RelayError::device_not_found, nullptr},
        {"404 with a charset", errorAnswer(404, 2, "", "application/json; charset=utf-8"), RelayError::device_not_found,
         nullptr},
        {"404 without a body", {{"status", 404}}, RelayError::device_not_found, nullptr},
        {"403", errorAnswer(403, 9, "no"), RelayError::forbidden, nullptr},
        {"400 code 9 with a message", errorAnswer(400, 9, "use a jwt"), RelayError::authorization_type_mismatch,
         "Remote connect error: use a jwt"},
        {"400 code 9 without a message", errorAnswer(400, 9), RelayError::authorization_type_mismatch, nullptr},
        {"400 other code", errorAnswer(400, 1, "bad"), RelayError::bad_request, "statusCode 400, response "},
        {"500", {{"status", 500}, {"body", "down"}}, RelayError::invalid_http_response, "statusCode 500, response down"},
    };
    // The server plays one step per request in this order, so steps and cases stay aligned only
    // while each exchange sends a single request.
    json steps = json::array();
    for (const auto& c : cases) {
        steps.push_back(c.step);
    }
    LbServer& server = lbServer(steps);
    ASSERT_TRUE(server.started());
    for (const auto& c : cases) {
        // Cleared for each case, so the record count below belongs to this case alone.
        logger_->clear();
        Outcome outcome = exchange(server.baseUrl());
        EXPECT_EQ(outcome.ec, c.expected) << c.what << ": " << outcome.ec.message();
        auto logged = errors();
        if (c.errorLog == nullptr) {
            EXPECT_TRUE(logged.empty()) << c.what << ": " << (logged.empty() ? "" : logged[0].message);
        } else {
            // An ASSERT, because the next lines read logged[0].
            ASSERT_EQ(logged.size(), 1u) << c.what;
            EXPECT_NE(logged[0].message.find(c.errorLog), std::string::npos) << c.what << ": " << logged[0].message;
            EXPECT_EQ(logged[0].module, "client_lb");
        }
    }
}

// Checks which parts of an answer are required and which may be dropped: bad stun or keepAlive
// parts vanish without failing the exchange.
TEST_F(ClientLBTest, PartialRecordsKeepWhatWasReadAndOptionalPartsAreDroppedAlone)
{
    // The 7 is not a string. Reading stops there, so "cc33" is not taken although it is valid.
    json fingerprints = json::array({"aa11", 7, "cc33"});
    // The exchanges below consume these steps in order; a step added here needs its exchange at
    // the same place.
    const json steps = json::array({
        ok(with(relayAnswer(), "relays", json::array())),
        ok(with(relayAnswer(), "stun", {{"host", "127.0.0.1"}, {"port", 70000}})),
        ok(with(relayAnswer(), "keepAlive", {{"interval", 10}, {"retryInterval", 0}, {"maxRetries", 3}})),
        ok(with(relayAnswer(), "keepAlive", {{"interval", 10}, {"retryInterval", -5}, {"maxRetries", 3}})),
        ok(with(relayAnswer(), "keepAlive", {{"interval", 1e15}, {"retryInterval", 1000}, {"maxRetries", 3}})),
        ok(with(relayAnswer(), "keepAlive", {{"interval", 10}, {"retryInterval", 1000}, {"maxRetries", 1e9}})),
        ok(with(relayAnswer(), "keepAlive", {{"interval", 10.7}, {"retryInterval", 1000.2}, {"maxRetries", 3}})),
        ok(with(relayAnswer(), "relayFingerprintsFull", fingerprints)),
    });
    LbServer& server = lbServer(steps);
    ASSERT_TRUE(server.started());

    Outcome emptyRelays = exchange(server.baseUrl());
    EXPECT_EQ(emptyRelays.ec, RelayError::invalid_json_response);
    // The exchange failed because of the relays, yet the token and the stun server read before
    // them are still delivered.
    EXPECT_EQ(emptyRelays.nodes.relayToken, kRelayToken);
    EXPECT_TRUE(emptyRelays.nodes.stunServer);

    Outcome stunOutOfRange = exchange(server.baseUrl());
    EXPECT_FALSE(stunOutOfRange.ec);
    EXPECT_FALSE(stunOutOfRange.nodes.stunServer);

    // A zero retry interval would divide by zero; huge values would arm
    // timers for ages: such keep-alive settings are not taken.
    for (const char* what : {"retry 0", "retry negative", "interval huge", "retries huge"}) {
        // Takes the next of the four keep-alive steps; the labels in the loop follow the order of
        // those steps. The relays must still arrive in full.
        Outcome dropped = exchange(server.baseUrl());
        EXPECT_FALSE(dropped.ec) << what;
        EXPECT_FALSE(dropped.nodes.keepAlive) << what;
        EXPECT_EQ(dropped.nodes.relays.size(), 2u) << what;
    }
    // Fractions are cut off, not rounded: 10.7 gives 10 and 1000.2 gives 1000.
    Outcome truncated = exchange(server.baseUrl());
    ASSERT_TRUE(truncated.nodes.keepAlive);
    EXPECT_EQ(truncated.nodes.keepAlive->interval, 10);
    EXPECT_EQ(truncated.nodes.keepAlive->retryInterval, 1000);

    Outcome someFingerprints = exchange(server.baseUrl());
    EXPECT_FALSE(someFingerprints.ec);
    EXPECT_EQ(someFingerprints.nodes.relayFingerprints, std::set<std::string>{"aa11"});
}

// A 100000-byte body must leave a record below 1024 characters, and the run of x shows that a
// piece of the body is in it.
TEST_F(ClientLBTest, ErrorLogsCarryOnlyAPrefixOfALargeBody)
{
    LbServer& server = lbServer({{{"status", 502}, {"bodyBytes", 100000}}});
    ASSERT_TRUE(server.started());
    Outcome outcome = exchange(server.baseUrl());
    EXPECT_EQ(outcome.ec, RelayError::invalid_http_response);
    auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_LT(logged[0].message.size(), 1024u);
    EXPECT_NE(logged[0].message.find("xxxx"), std::string::npos);
}

// The server fills in "{base}" with its own address, so such a redirect leads back to the same
// server.
json redirectTo(const std::string& server)
{
    return ok({{"status", "redirect"}, {"server", server}});
}

// Checks the limit from both sides. Five redirects and the relay answer make six requests and
// succeed; a server that redirects every time also sees six requests, and its sixth redirect is
// refused.
TEST_F(ClientLBTest, FiveRedirectsAreFollowedAndTheSixthIsRefused)
{
    json five = json::array();
    for (int i = 0; i < 5; i++) {
        five.push_back(redirectTo("{base}"));
    }
    five.push_back(ok(relayAnswer()));
    {
        LbServer& server = lbServer(five);
        ASSERT_TRUE(server.started());
        Outcome outcome = exchange(server.baseUrl());
        EXPECT_FALSE(outcome.ec) << outcome.ec.message();
        EXPECT_EQ(server.requests().size(), 6u);
    }
    {
        // The single step is repeated for each request, which makes an endless chain of redirects.
        LbServer& server = lbServer({redirectTo("{base}")});
        ASSERT_TRUE(server.started());
        Outcome outcome = exchange(server.baseUrl());
        EXPECT_EQ(outcome.ec, RelayError::invalid_http_response);
        EXPECT_EQ(server.requests().size(), 6u);
        EXPECT_EQ(logger_->matching("Too many redirects, last redirect to https://127.0.0.1:").size(), 1u);
    }
}

// Pairs of first and second server that differ in scheme or host. A redirect is followed from
// https to https, or from http to http on the same host; the other pairs must end in
// invalid_http_response.
TEST_F(ClientLBTest, RedirectsNeverTakeTheCredentialsOverPlainHttpToAnotherHost)
{
    struct Case {
        const char* what;
        std::string certificate; // empty: the first server speaks plain http
        std::string baseHost;    // how the base URL names the first server
        std::string baseScheme;
        std::string target; // "{port}" is the second server's port
        bool followed;
        const char* log;
    };
    // The capital HTTPS rows check that the scheme is compared without regard to case: as a target
    // it still counts as https, and as a base it still forbids a step down to http.
    const Case cases[] = {
        {"https to capital HTTPS", "server", "127.0.0.1", "https", "HTTPS://127.0.0.1:{port}", true, nullptr},
        {"https to http", "server", "127.0.0.1", "https", "http://127.0.0.1:{port}", false,
         "Refusing redirect from https://127.0.0.1:"},
        {"capital HTTPS to http", "server", "127.0.0.1", "HTTPS", "http://127.0.0.1:{port}", false,
         "Refusing redirect from HTTPS://127.0.0.1:"},
        {"http to http on the same host", "", "127.0.0.1", "http", "http://127.0.0.1:{port}", true, nullptr},
        {"http to http on another host", "", "127.0.0.1", "http", "http://127.0.0.2:{port}", false,
         "Refusing redirect from non https url http://127.0.0.1:"},
        {"http to https on another host", "", "127.0.0.1", "http", "https://localhost:{port}", false,
         "Refusing redirect from non https url http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        logger_->clear();
        // The second server speaks what the redirect names; a plain one for
        // an "http" target. It listens on 127.0.0.1 only, so a refused
        // redirect to another host could not reach it anyway: the count of
        // requests there tells a followed redirect.
        bool targetPlain = c.target.rfind("http://", 0) == 0;
        // Slot 1 keeps this server apart from the first one, which uses slot 0 and may have the
        // same certificate setting.
        LbServer& second = lbServer({ok(relayAnswer())}, targetPlain ? "" : "server", "127.0.0.1", 1);
        ASSERT_TRUE(second.started());
        std::string target = c.target;
        // The port is known only once the second server runs, so it is started first and its port
        // put into the target; 6 is the length of "{port}".
        target.replace(target.find("{port}"), 6, std::to_string(second.port()));
        LbServer& first = lbServer({redirectTo(target)}, c.certificate);
        ASSERT_TRUE(first.started());
        Outcome outcome = exchange(c.baseScheme + "://" + c.baseHost + ":" + std::to_string(first.port()));
        if (c.followed) {
            EXPECT_FALSE(outcome.ec) << c.what << ": " << outcome.ec.message();
            // The request count on the second server proves that the redirect was followed, and
            // not just that the exchange succeeded.
            EXPECT_EQ(second.requests().size(), 1u) << c.what;
        } else {
            EXPECT_EQ(outcome.ec, RelayError::invalid_http_response) << c.what;
            EXPECT_TRUE(second.requests().empty()) << c.what;
            EXPECT_EQ(logger_->matching(c.log).size(), 1u) << c.what;
        }
    }
}

// The server field is a number, so there is no address to go to. The answer also carries the relay
// token, so the log line for it is covered by the secret search in TearDown.
TEST_F(ClientLBTest, ARedirectWithoutAServerIsAnInvalidAnswer)
{
    LbServer& server = lbServer({ok({{"status", "redirect"}, {"server", 42}, {"relayToken", kRelayToken}})});
    ASSERT_TRUE(server.started());
    Outcome outcome = exchange(server.baseUrl());
    EXPECT_EQ(outcome.ec, RelayError::invalid_json_response);
    EXPECT_EQ(logger_->matching("Invalid redirect json response ").size(), 1u);
}

// Two exchanges with a new ClientLB each must not share results: the first gets port 4433, the
// second the single relay in us-1a.
TEST_F(ClientLBTest, ASecondExchangeForAnotherRegionGetsItsOwnAnswer)
{
    json other = relayAnswer();
    other["relays"] = {{{"protocol", "udp"}, {"host", "127.0.0.1"}, {"port", 5001}, {"az", "us-1a"}}};
    LbServer& server = lbServer({ok(relayAnswer()), ok(other)});
    ASSERT_TRUE(server.started());
    Outcome first = exchange(server.baseUrl());
    Outcome second = exchange(server.baseUrl());
    ASSERT_FALSE(first.ec);
    ASSERT_FALSE(second.ec);
    EXPECT_EQ(first.nodes.relays.at(0).port, 4433);
    ASSERT_EQ(second.nodes.relays.size(), 1u);
    EXPECT_EQ(second.nodes.relays[0].az, "us-1a");
}

// Failures before any usable answer must reach the caller as they are, without being turned into a
// RelayError, and with one log record each.
TEST_F(ClientLBTest, TransportAndRequestErrorsComeBackUnchangedAfterOneLog)
{
    LbServer& closing = lbServer({{{"action", "close"}}});
    ASSERT_TRUE(closing.started());
    struct Case {
        const char* what;
        std::string url;
        ClientLBOptions options;
        // Left empty where the exact code depends on how the closed connection shows up; the test
        // then asks only for some error.
        std::optional<boost::system::error_code> expected; // empty: any transport error
    };
    ClientLBOptions badKey = baseOptions();
    // A line break cannot be part of a header value, so the request has to be refused with
    // invalid_argument.
    badKey.serverKey = std::string(kServerKey) + "\r\nInjected: 1";
    ClientLBOptions badId = baseOptions();
    // These bytes do not form valid UTF-8, so the id cannot be written into the JSON body.
    badId.productId = "pr-\xff\xfe";
    const Case cases[] = {
        {"connection closed before an answer", closing.baseUrl(), baseOptions(), std::nullopt},
        {"URL the client refuses", "https://bad host", baseOptions(), make_error_code(CommonError::invalid_url)},
        {"key that is no header value", closing.baseUrl(), badKey, make_error_code(CommonError::invalid_argument)},
        {"product id that is no UTF-8", closing.baseUrl(), badId, make_error_code(CommonError::invalid_argument)},
    };
    for (const auto& c : cases) {
        logger_->clear();
        Outcome outcome = exchange(c.url, c.options);
        ASSERT_TRUE(outcome.ec) << c.what;
        if (c.expected) {
            EXPECT_EQ(outcome.ec, *c.expected) << c.what << ": " << outcome.ec.message();
        }
        EXPECT_TRUE(outcome.nodes.relays.empty()) << c.what;
        EXPECT_EQ(logger_->matching("POST request failed url: ").size(), 1u) << c.what;
    }
}

// Ends a pending exchange in two ways, by stop() and by dropping the test's reference. Both must
// complete with stopped, and neither counts as an error in the log.
TEST_F(ClientLBTest, StoppingOrReleasingAPendingClientLBEndsItWithStoppedAndNoErrorLog)
{
    // The answer is held back for 10 seconds, far longer than the 2 seconds allowed below, so a
    // quick completion can only come from the stop.
    LbServer& server = lbServer({{{"delayMs", 10000}, {"json", relayAnswer()}}});
    ASSERT_TRUE(server.started());
    for (bool release : {false, true}) {
        auto lb = makeLB(server.baseUrl());
        Outcome outcome;
        start(lb, outcome);
        // The io_context may have stopped in the previous round and would then return at once;
        // restart() lets it run again.
        io_.restart();
        // Time for the request to get under way, so that a running exchange is ended and not one
        // that has yet to start.
        io_.run_for(std::chrono::milliseconds(300));
        auto stoppedAt = std::chrono::steady_clock::now();
        if (release) {
            // Drops the test's only reference. The completion still has to arrive, although the
            // outcome is all the test has left.
            lb.reset();
        } else {
            lb->stop();
        }
        runUntil(outcome, std::chrono::seconds(5));
        ASSERT_TRUE(outcome.completed) << "release " << release;
        EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(2));
        EXPECT_EQ(outcome.ec, CommonError::stopped) << "release " << release;
        EXPECT_TRUE(errors().empty());
    }
}

} // namespace
} // namespace velto
