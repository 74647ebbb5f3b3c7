/*
 * Checks buildRequest by printing the finished message and comparing it with the expected bytes,
 * so order, letter case and line ends count as much as content. Small helpers parse the URL, make
 * a typical POST and print the result; no network is involved. Refused requests are run against a
 * message marked beforehand, to show that a failure leaves it alone.
 */
#include <http_client/build_request.hpp>
#include <util/common_error.hpp>

#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velto::http_client {
namespace {

namespace http = boost::beast::http;

// A refused URL marks the test as failed but does not end it; the caller then gets an empty
// ParsedURI.
ParsedURI uriOf(const std::string& url)
{
    ParsedURI uri;
    EXPECT_TRUE(parseURI(url, uri));
    return uri;
}

// Beast's stream operator writes the header and the body as they would be sent.
std::string wire(const BeastRequest& message)
{
    std::ostringstream out;
    out << message;
    return out.str();
}

// The URL has a port other than the default and a query, so both must show up in the printed
// "Host" field and request line.
Request post(std::map<std::string, std::string> headers, std::string body = "{}")
{
    return Request{static_cast<int>(http::verb::post), "https://lb.test:8443/v1/x?y", "application/json",
                   std::move(body), std::move(headers)};
}

TEST(BuildRequestTest, FieldsReachTheWireInTheirOrder)
{
    BeastRequest message;
    // The map compares bytes, so "Authorization" and "authorization" are two keys, and "A" (0x41)
    // sorts before "a" (0x61) and "x" (0x78). Both spellings must be sent.
    Request request = post({{"x-api-key", "k"}, {"Authorization", "Bearer t"}, {"authorization", "second"}});
    ASSERT_FALSE(buildRequest(request, uriOf(request.url), message));
    EXPECT_EQ(wire(message), "POST /v1/x?y HTTP/1.1\r\n"
                             "Host: lb.test:8443\r\n"
                             "User-Agent: v5\r\n"
                             "Content-Type: application/json\r\n"
                             "Authorization: Bearer t\r\n"
                             "authorization: second\r\n"
                             "x-api-key: k\r\n"
                             "Content-Length: 2\r\n"
                             "\r\n"
                             "{}");
}

TEST(BuildRequestTest, ExtraUserAgentAndContentTypeReplaceTheDefaultsAtTheirOwnPlace)
{
    BeastRequest message;
    // The replacements differ in case from the default names, which shows that the match ignores
    // case. They appear in map order, after "A-First", and "application/json" must be gone.
    Request request = post({{"A-First", "1"}, {"content-TYPE", "text/plain"}, {"user-agent", "mine"}});
    ASSERT_FALSE(buildRequest(request, uriOf(request.url), message));
    EXPECT_EQ(wire(message), "POST /v1/x?y HTTP/1.1\r\n"
                             "Host: lb.test:8443\r\n"
                             "A-First: 1\r\n"
                             "content-TYPE: text/plain\r\n"
                             "user-agent: mine\r\n"
                             "Content-Length: 2\r\n"
                             "\r\n"
                             "{}");
}

TEST(BuildRequestTest, EmptyBodiesGetALengthOnlyWhereTheMethodExpectsABody)
{
    // The flag tells whether "Content-Length: 0" is expected for the verb.
    const std::pair<http::verb, bool> cases[] = {
        {http::verb::post, true}, {http::verb::put, true}, {http::verb::options, true},
        {http::verb::get, false}, {http::verb::delete_, false},
    };
    for (const auto& [verb, hasLength] : cases) {
        BeastRequest message;
        Request request{static_cast<int>(verb), "http://h/", "", "", {}};
        ASSERT_FALSE(buildRequest(request, uriOf(request.url), message));
        EXPECT_EQ(wire(message).find("Content-Length: 0\r\n") != std::string::npos, hasLength)
            << http::to_string(verb);
        // An empty body must not be announced as chunked either.
        EXPECT_EQ(wire(message).find("Transfer-Encoding"), std::string::npos);
    }
}

TEST(BuildRequestTest, RefusedFieldsAndMethodsAreErrorsAndWriteNothing)
{
    struct Case {
        const char* what;
        Request request;
    };
    // The zero-byte name is built with an explicit length of 3; a plain literal would end after
    // "x" and be a valid name. The mixed-case entries show that reserved fields are recognised in
    // any spelling.
    const Case cases[] = {
        {"empty name", post({{"", "v"}})},
        {"space in name", post({{"x y", "v"}})},
        {"colon in name", post({{"x:y", "v"}})},
        {"zero byte in name", post({{std::string("x\0y", 3), "v"}})},
        {"byte above 0x7f in name", post({{"caf\xc3\xa9", "v"}})},
        {"line feed in value", post({{"x", "a\nInjected: 1"}})},
        {"carriage return in value", post({{"x", "a\r"}})},
        {"delete byte in value", post({{"x", "a\x7f"}})},
        {"content-length", post({{"Content-Length", "1"}})},
        {"transfer-encoding", post({{"TRANSFER-encoding", "chunked"}})},
        {"host", post({{"hOsT", "elsewhere"}})},
        {"unknown method", Request{0, "http://h/", "", "", {}}},
        {"method out of range", Request{100000, "http://h/", "", "", {}}},
        {"trace with a body", Request{static_cast<int>(http::verb::trace), "http://h/", "", "x", {}}},
    };
    for (const auto& c : cases) {
        BeastRequest message;
        // A marker that buildRequest would overwrite if it wrote the target before finding the
        // error.
        message.target("/untouched");
        EXPECT_EQ(buildRequest(c.request, uriOf(c.request.url), message), CommonError::invalid_argument) << c.what;
        EXPECT_EQ(message.target(), "/untouched") << c.what;
    }
}

// Bytes above 0x7F are refused in names but must pass through values unchanged.
TEST(BuildRequestTest, ValuesMayHoldTabsAndBytesAbove0x7f)
{
    BeastRequest message;
    Request request = post({{"x", "a\tb\xc3\xa9"}});
    ASSERT_FALSE(buildRequest(request, uriOf(request.url), message));
    EXPECT_NE(wire(message).find("x: a\tb\xc3\xa9\r\n"), std::string::npos);
}

} // namespace
} // namespace velto::http_client
