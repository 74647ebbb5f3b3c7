/*
 * Checks the text of the API call log: how single arguments are formatted, and how a call yields a
 * "called" line and an "ended" line that share one number. The fixture sets the client's level to
 * trace, the tests make C API calls or use ApiCallLogger directly, and apiMessages collects what
 * the sink received from module "api". Lines reach the sink by way of the core thread, so a test
 * must drain that thread before it reads or clears. Addresses and durations differ from run to
 * run, which is why expected lines are wildcard patterns.
 */
#include "api_test_support.hpp"

#include <api/api_call_logger.hpp>
#include <util/common_error.hpp>
#include <util/queue.hpp>

#include <thread>

namespace velto {
namespace {

using apilog::ApiArgument;
using apilog::ApiCallLogger;
using namespace std::chrono_literals;

// '*' matches any run of characters.
bool wildcardMatch(const std::string& text, const std::string& pattern)
{
    // star is the place of the latest '*' in the pattern and mark the text position up to which it
    // has matched. On a mismatch that star takes one more character and matching resumes right
    // behind it. For "aXbc" against "a*c", star and mark become 1, the star takes X and then b, c
    // matches, and p ends at 3, the pattern's size.
    std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == text[t]) {
            t++;
            p++;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match the empty rest of the text, so they must not count as
    // unmatched pattern.
    while (p < pattern.size() && pattern[p] == '*') {
        p++;
    }
    return p == pattern.size();
}

// The seconds after "duration: ": fixed notation with six decimals, then "s".
std::string durationText(const std::string& message)
{
    auto pos = message.rfind("duration: ");
    // back() is reached only when the label was found, so the message cannot be empty there.
    if (pos == std::string::npos || message.back() != 's') {
        return {};
    }
    // The label is 10 characters long, and 11 also takes off the closing "s". For "duration:
    // 1.500123s", pos is 0 and the size 19, which leaves the 8 characters "1.500123".
    std::string d = message.substr(pos + 10, message.size() - pos - 11);
    auto dot = d.find('.');
    // In "1.500123" the dot is at 1, so 8 - 1 - 1 = 6 decimals. Any other form returns an empty
    // string, which the tests treat as a failure.
    if (dot == std::string::npos || d.size() - dot - 1 != 6) {
        return {};
    }
    return d;
}

class ApiCallLogTest : public testing::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        // Call lines are written at trace level only, so without this the tests would find none.
        // The base set-up has to run first because it provides the client.
        velto_client_set_log_level(client, "trace");
    }
    // Everything posted before this call has been written.
    void drain()
    {
        // The empty task queues behind the log lines already posted to the core io_context, and
        // the wait ends only once the task has run.
        api::postAndWait(ctx().getCoreIoContext(), [] {});
    }
    std::vector<std::string> apiMessages()
    {
        drain();
        std::vector<std::string> out;
        for (auto& r : sink.all()) {
            if (r.module == "api") {
                out.push_back(r.message);
            }
        }
        return out;
    }
};

TEST(ApiArguments, Formatting)
{
    // Only the address of x is used, so it needs no value.
    int x;
    EXPECT_EQ(ApiArgument::unsignedNumber("port", 5592).format(), "port: 5592");
    EXPECT_EQ(ApiArgument::signedNumber("n", -3).format(), "n: -3");
    EXPECT_EQ(ApiArgument::pointer("future", nullptr).format(), "future: 0x0");
    EXPECT_EQ(ApiArgument::pointer("p", reinterpret_cast<void*>(0xab0)).format(), "p: 0xab0");
    // A null string prints the word NULL, unlike a null pointer, which prints 0x0.
    EXPECT_EQ(apilog::cStringArgument("productId", nullptr).format(), "productId: NULL");
    EXPECT_EQ(apilog::cStringArgument("productId", "pr-1").format(), "productId: pr-1");
    // A secret shows whether it was given but not its text: a set key is redacted, a null one
    // still reads NULL.
    EXPECT_EQ(apilog::secretArgument("serverKey", "sk-secret").format(), "serverKey: <redacted>");
    EXPECT_EQ(apilog::secretArgument("serverKey", nullptr).format(), "serverKey: NULL");
    EXPECT_EQ(ApiCallLogger::formatArguments("", {}), "");
    EXPECT_EQ(ApiCallLogger::formatArguments("a: 1", {}), "a: 1");
    // An empty name still produces the ": " separator, so substr(2) leaves the bare address to
    // build the expected text from.
    EXPECT_EQ(ApiCallLogger::formatArguments("", {ApiArgument::pointer("connection", &x),
                                                  ApiArgument::unsignedNumber("port", 1)}),
              "connection: " + ApiArgument::pointer("", &x).format().substr(2) + ", port: 1");
}

TEST_F(ApiCallLogTest, CallsAreNumberedAndBracketed)
{
    // Drops the lines written during set-up, so that the count of four covers just the two calls
    // below.
    sink.clear();
    VeltoClientFuture* f = velto_client_future_new(client);
    velto_client_future_free(f);
    auto messages = apiMessages();
    ASSERT_EQ(messages.size(), 4u);
    ASSERT_TRUE(wildcardMatch(messages[0], "velto_client_future_new #* called context: 0x*")) << messages[0];
    // The counter's start is not known here, so the first number is read from the line and the
    // rest is checked relative to it. stoul stops at the space behind the digits.
    unsigned first = std::stoul(messages[0].substr(messages[0].find('#') + 1));
    EXPECT_TRUE(wildcardMatch(messages[1], "velto_client_future_new #" + std::to_string(first) +
                                               " ended  context: 0x*, future: 0x*, duration: *s"))
        << messages[1];
    EXPECT_FALSE(durationText(messages[1]).empty()) << messages[1];
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(messages[2].rfind("velto_client_future_free #" + std::to_string(first + 1) + " called future: 0x", 0),
              0u);
    EXPECT_EQ(messages[3].rfind("velto_client_future_free #" + std::to_string(first + 1) + " ended  future: 0x", 0),
              0u);
}

TEST_F(ApiCallLogTest, StatusNamesAndDurations)
{
    sink.clear();
    auto log = ApiCallLogger::createAndLogCalled(ctxRef(), "velto_client_test_call",
                                                 {apilog::secretArgument("password", "hunter2")});
    // The end line must then show a duration from 1.5 up to just under 1.6 seconds, which also
    // proves that the unit is seconds.
    std::this_thread::sleep_for(1500ms);
    log->logEndedWithStatusAndArgs(VELTO_CLIENT_EC_NOT_FOUND, {ApiArgument::textValue("type", "x")});
    auto a = ApiCallLogger::createAndLogCalled(ctxRef(), "velto_client_async_ok", {});
    // A success value from a category other than CommonError must still be logged as OK.
    a->logEndedWithErrorCode(make_error_code(QueueError::ok));
    auto b = ApiCallLogger::createAndLogCalled(ctxRef(), "velto_client_async_unknown", {});
    b->logEndedWithErrorCode(make_error_code(CommonError::operation_failed));
    auto messages = apiMessages();
    ASSERT_EQ(messages.size(), 6u);
    // Each logger writes two lines, so the even indexes are "called" lines and 1, 3 and 5 are the
    // "ended" lines.
    EXPECT_NE(messages[0].find("called password: <redacted>"), std::string::npos);
    EXPECT_EQ(messages[0].find("hunter2"), std::string::npos);
    EXPECT_TRUE(wildcardMatch(messages[1], "velto_client_test_call #* ended  password: <redacted>, type: x, status: "
                                           "VELTO_CLIENT_EC_NOT_FOUND, duration: *s"))
        << messages[1];
    EXPECT_EQ(durationText(messages[1]).substr(0, 3), "1.5") << messages[1];
    EXPECT_NE(messages[3].find("status: VELTO_CLIENT_EC_OK,"), std::string::npos) << messages[3];
    EXPECT_NE(messages[5].find("status: VELTO_CLIENT_EC_UNKNOWN,"), std::string::npos) << messages[5];
    EXPECT_TRUE(sink.matching("Unknown error code").empty()) << "the call log maps without logging";
}

// A CoAP request's calls, made without a round trip to the core thread each,
// still write their lines in call order; the execution's end line comes from
// its completion, after the future has been resolved, so it may follow the
// lines of the calls made after the wait.
TEST_F(ApiCallLogTest, CoapRequestCallsKeepTheirLines)
{
    VeltoClientConnection* c = velto_client_connection_new(client);
    VeltoClientFuture* f = velto_client_future_new(client);
    // The lines of the two calls above must have reached the sink before it is cleared, or they
    // would arrive later and upset the count of eight.
    drain();
    sink.clear();
    VeltoClientCoap* coap = velto_client_coap_new(c, "GET", "/a/b");
    velto_client_coap_execute(coap, f);
    // The connection was not connected, so the request fails without any device taking part.
    ASSERT_EQ(velto_client_future_timed_wait(f, 5000), VELTO_CLIENT_EC_NOT_CONNECTED);
    velto_client_coap_free(coap);
    auto messages = apiMessages();
    // The execution's end line may still be on its way after the first drain, so this polls up to
    // 200 times with 5 ms pauses, about one second, for the eighth line.
    for (int i = 0; i < 200 && messages.size() < 8; i++) {
        std::this_thread::sleep_for(5ms);
        messages = apiMessages();
    }
    ASSERT_EQ(messages.size(), 8u);
    unsigned n = std::stoul(messages[0].substr(messages[0].find('#') + 1));
    auto number = [n](unsigned i) { return std::to_string(n + i); };
    // These seven lines have a fixed order among themselves. The eighth, executeEnded, is taken
    // out of the list first because its place can vary.
    const std::vector<std::string> inCallOrder = {
        "velto_client_coap_new #" + number(0) + " called connection: 0x*, method: GET, path: /a/b",
        "velto_client_coap_new #" + number(0) + " ended  connection: 0x*, method: GET, path: /a/b, coap: 0x*, duration: *s",
        "velto_client_coap_execute #" + number(1) + " called coap: 0x*, future: 0x*",
        "velto_client_future_timed_wait #" + number(2) + " called future: 0x*",
        "velto_client_future_timed_wait #" + number(2) +
            " ended  future: 0x*, status: VELTO_CLIENT_EC_NOT_CONNECTED, duration: *s",
        "velto_client_coap_free #" + number(3) + " called coap: 0x*",
        "velto_client_coap_free #" + number(3) + " ended  coap: 0x*, duration: *s",
    };
    const std::string executeEnded = "velto_client_coap_execute #" + number(1) +
                                     " ended  coap: 0x*, future: 0x*, status: VELTO_CLIENT_EC_NOT_CONNECTED, duration: *s";
    std::vector<std::string> others;
    // Starts as "not found". If no line matches, all eight land in others and the size check
    // against seven fails.
    size_t endedAt = messages.size();
    for (size_t i = 0; i < messages.size(); i++) {
        if (wildcardMatch(messages[i], executeEnded)) {
            endedAt = i;
        } else {
            others.push_back(messages[i]);
        }
    }
    EXPECT_GT(endedAt, 2u) << "the execution ends after its call";
    ASSERT_EQ(others.size(), inCallOrder.size());
    for (size_t i = 0; i < others.size(); i++) {
        EXPECT_TRUE(wildcardMatch(others[i], inCallOrder[i])) << others[i];
    }
    velto_client_future_free(f);
    velto_client_connection_free(c);
}

TEST_F(ApiCallLogTest, NothingBelowTraceAndNothingAfterStop)
{
    // Debug is the level just short of trace, so this is the closest setting at which the call log
    // has to be silent.
    velto_client_set_log_level(client, "debug");
    sink.clear();
    VeltoClientFuture* f = velto_client_future_new(client);
    velto_client_future_free(f);
    EXPECT_TRUE(apiMessages().empty());

    velto_client_set_log_level(client, "trace");
    velto_client_stop(client);
    // Cleared after the stop, so that lines written by the stop itself do not count against the
    // calls that follow.
    sink.clear();
    f = velto_client_future_new(client);
    ASSERT_NE(f, nullptr) << "the call still does its work";
    velto_client_future_free(f);
    EXPECT_TRUE(apiMessages().empty());
}

} // namespace
} // namespace velto
