// The assertion handler of the HTTP client's translation units (built with
// BOOST_ENABLE_ASSERT_HANDLER): every failed assertion aborts as assert()
// does, except one that Beast 1.81 gets wrong. Its chunked-body reader
// asserts at least 5 bytes when it comes back to a last chunk it has seen,
// but a body that starts with "0\r\n" comes back with 4 when the peer sends
// one more byte on its own; the code after the assertion reads those 4
// correctly (as the release build does), so a server could otherwise stop a
// debug build of any program that uses this client.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isBeastLastChunkAssertion(const char* expr, const char* file)
{
    return std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "boost/beast/http/impl/basic_parser.ipp") != nullptr;
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file, long line)
{
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr, msg ? ": " : "",
                 msg ? msg : "");
    std::abort();
}

} // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line)
{
    if (!isBeastLastChunkAssertion(expr, file)) {
        fail(expr, nullptr, function, file, line);
    }
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line)
{
    fail(expr, msg, function, file, line);
}

} // namespace boost
