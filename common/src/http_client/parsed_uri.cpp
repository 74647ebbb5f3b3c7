/*
 * Takes a URL apart from left to right: the scheme up to "://", the authority up to the first "/",
 * "?" or "#", and the target from what remains. Each piece is checked soon after it is cut off,
 * and a failed check ends the parse. Results stay in locals until the last check has passed, so a
 * refused URL never reaches the caller's struct. The validators keep no state and can be used on
 * their own.
 */
#include "parsed_uri.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace velto::http_client {

bool isValidPort(const std::string& port)
{
    // Five digits give at most 99999, so the sum below cannot overflow; the range is checked at
    // the end.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool isValidHost(const std::string& host)
{
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

bool isValidTarget(const std::string& target)
{
    return std::all_of(target.begin(), target.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison; the
        // cast lets UTF-8 bytes pass.
        auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b != 0x7F;
    });
}

namespace {

bool isIpv6Text(const std::string& text)
{
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

struct Authority {
    std::string host;
    std::string port; // empty when the URL gives none
    bool bracketed = false;
};

bool parseAuthority(const std::string& authority, Authority& out)
{
    // User information such as "user:pw@host" is refused outright, before its colon could be taken
    // for the port's.
    if (authority.find('@') != std::string::npos) {
        return false;
    }
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // For "[::1]:8443" the bracket closes at index 4, so three characters, "::1", are the host
        // and ":8443" is left over.
        out.host = authority.substr(1, close - 1);
        if (!isIpv6Text(out.host)) {
            return false;
        }
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':' || !isValidPort(after.substr(1))) {
                return false;
            }
            out.port = after.substr(1);
        }
        out.bracketed = true;
        return true;
    }
    // An IPv6 address without brackets fails here: "::1" splits into an empty host and the port
    // ":1".
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        out.port = authority.substr(colon + 1);
        if (!isValidPort(out.port)) {
            return false;
        }
    }
    // isValidHost accepts empty text, so emptiness needs its own test.
    return !out.host.empty() && isValidHost(out.host);
}

} // namespace

bool parseURI(std::string url, ParsedURI& out)
{
    if (url.size() < 3) {
        return false;
    }
    auto separator = url.find("://");
    if (separator == std::string::npos) {
        return false;
    }
    std::string scheme = url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    std::string rest = url.substr(separator + 3);
    auto end = rest.find_first_of("/?#");
    std::string authorityText = rest.substr(0, end);
    std::string remainder = end == std::string::npos ? std::string() : rest.substr(end);

    Authority authority;
    if (!parseAuthority(authorityText, authority)) {
        return false;
    }

    // The fragment is dropped, as it is not sent to servers; "?a=1#top" becomes "/?a=1".
    std::string target = remainder.substr(0, remainder.find('#'));
    if (target.empty() || target.front() == '?') {
        target = "/" + target;
    }
    if (!isValidTarget(target)) {
        return false;
    }

    const std::string defaultPort = scheme == "http" ? "80" : "443";
    std::string port = authority.port.empty() ? defaultPort : authority.port;
    std::string hostHeader = authority.bracketed ? "[" + authority.host + "]" : authority.host;
    if (port != defaultPort) {
        hostHeader += ":" + port;
    }
    out.scheme = std::move(scheme);
    out.host = std::move(authority.host);
    out.port = std::move(port);
    out.target = std::move(target);
    out.hostHeader = std::move(hostHeader);
    return true;
}

} // namespace velto::http_client
