#pragma once
// The strict URL grammar of the HTTP client: absolute "http" and "https" URLs
// only, checked and split before anything is sent. Pure functions; no input
// makes them throw.

#include <string>

namespace velto::http_client {

struct ParsedURI {
    std::string scheme;     // "http" or "https", lower case
    std::string host;       // as written; an IPv6 address without brackets
    std::string port;       // as written, else the scheme's default
    std::string target;     // path and query, always starting with "/"
    std::string hostHeader; // value of the "Host" field
};

// Fills `out` and returns true for an accepted URL; leaves it untouched and
// returns false otherwise.
bool parseURI(std::string url, ParsedURI& out);

// 1 to 5 decimal digits with a value in 1..65535.
bool isValidPort(const std::string& port);
// Only ASCII letters, digits, "." and "-" (the empty text passes).
bool isValidHost(const std::string& host);
// Every byte above 0x20 and not 0x7F.
bool isValidTarget(const std::string& target);

} // namespace velto::http_client
