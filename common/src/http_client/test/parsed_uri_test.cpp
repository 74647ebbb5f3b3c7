/*
 * Pins down what parseURI accepts, how it splits a URL, and that a refused URL leaves the caller's
 * result alone. Each test walks a table of cases and prints the URL or port text with a failure,
 * so a new case is just one more row. The last test checks isValidPort on its own, without a URL
 * around it.
 */
#include <http_client/parsed_uri.hpp>

#include <gtest/gtest.h>

#include <string>

namespace velto::http_client {
namespace {

struct Accepted {
    std::string url;
    // Filled in the order scheme, host, port, target, hostHeader.
    ParsedURI expected;
};

TEST(ParsedUriTest, AcceptedUrlsSplitIntoTheFiveParts)
{
    // The port is filled in from the scheme when absent, and hostHeader carries it only when it
    // differs from that default: port 443 is dropped for https but kept as "a.b:443" for http.
    // IPv6 brackets are stripped from host and stay in hostHeader.
    const Accepted cases[] = {
        {"https://lb.example.net/v1/clients/connect", {"https", "lb.example.net", "443", "/v1/clients/connect", "lb.example.net"}},
        {"HtTpS://Lb.Example.NET", {"https", "Lb.Example.NET", "443", "/", "Lb.Example.NET"}},
        {"http://a.b?x=1", {"http", "a.b", "80", "/?x=1", "a.b"}},
        {"http://a.b#frag", {"http", "a.b", "80", "/", "a.b"}},
        {"http://a.b/p?q#f", {"http", "a.b", "80", "/p?q", "a.b"}},
        {"http://a.b:80/", {"http", "a.b", "80", "/", "a.b"}},
        {"https://a.b:443/", {"https", "a.b", "443", "/", "a.b"}},
        {"http://a.b:443/", {"http", "a.b", "443", "/", "a.b:443"}},
        // Compared as text: the default port with a leading zero is kept.
        {"https://a.b:0443/", {"https", "a.b", "0443", "/", "a.b:0443"}},
        {"https://127.0.0.1:8443/x", {"https", "127.0.0.1", "8443", "/x", "127.0.0.1:8443"}},
        {"https://[::1]:8443/x", {"https", "::1", "8443", "/x", "[::1]:8443"}},
        {"https://[2001:db8::5]/", {"https", "2001:db8::5", "443", "/", "[2001:db8::5]"}},
        {"http://h/a@b", {"http", "h", "80", "/a@b", "h"}},
        {"http://h/a://b", {"http", "h", "80", "/a://b", "h"}},
        {"http://h:65535/\xc3\xa9", {"http", "h", "65535", "/\xc3\xa9", "h:65535"}},
        {"http://h?", {"http", "h", "80", "/?", "h"}},
    };
    for (const auto& c : cases) {
        ParsedURI uri;
        ASSERT_TRUE(parseURI(c.url, uri)) << c.url;
        EXPECT_EQ(uri.scheme, c.expected.scheme) << c.url;
        EXPECT_EQ(uri.host, c.expected.host) << c.url;
        EXPECT_EQ(uri.port, c.expected.port) << c.url;
        EXPECT_EQ(uri.target, c.expected.target) << c.url;
        EXPECT_EQ(uri.hostHeader, c.expected.hostHeader) << c.url;
    }
}

TEST(ParsedUriTest, RefusedUrlsLeaveTheResultUntouched)
{
    const std::string cases[] = {
        "",
        "h:",
        "lb.example.net/v1",
        "://h/",
        "ftp://h/",
        "httpx://h/",
        "http://",
        "http:///path",
        "http://:8080/",
        "http://user@h/",
        "http://user:pw@h/",
        "http://h_1/",
        "http://h%41/",
        "http://h\xc3\xa9/",
        "http://h:/",
        "http://h:0/",
        "http://h:65536/",
        "http://h:000080/",
        "http://h:8a/",
        "http://h:80:81/",
        "http://[::1/",
        "http://[not-v6]/",
        "http://[127.0.0.1]/",
        "http://[::1]x/",
        "http://[::1]:/",
        "http://[::1]:99999/",
        "http://h/a b",
        "http://h/a\tb",
        "http://h/?a\x7f",
        std::string("http://h/a\0b", 12),
    };
    for (const auto& url : cases) {
        // Every field starts with a marker, so even a partial write before the refusal shows up.
        ParsedURI uri{"keep", "keep", "keep", "keep", "keep"};
        EXPECT_FALSE(parseURI(url, uri)) << url;
        EXPECT_EQ(uri.scheme, "keep") << url;
        EXPECT_EQ(uri.host, "keep") << url;
        EXPECT_EQ(uri.port, "keep") << url;
        EXPECT_EQ(uri.target, "keep") << url;
        EXPECT_EQ(uri.hostHeader, "keep") << url;
    }
}

TEST(ParsedUriTest, PortChecksTakeOneToFiveDigitsUpTo65535)
{
    // Digits are counted before the value matters: "00001" has five and passes as 1, while
    // "000001" has six and fails.
    const std::pair<std::string, bool> cases[] = {
        {"1", true}, {"65535", true}, {"00001", true}, {"0", false}, {"65536", false},
        {"000001", false}, {"", false}, {"-1", false}, {"+1", false}, {" 1", false},
    };
    for (const auto& [port, valid] : cases) {
        EXPECT_EQ(isValidPort(port), valid) << port;
    }
}

} // namespace
} // namespace velto::http_client
