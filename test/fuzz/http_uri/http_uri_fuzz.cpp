// URLs as the HTTP client checks and splits them before it sends anything
// (load-balancer URLs from options and redirects). An accepted URL must come
// apart into fields that pass the client's own checks, and the URL built
// again from its scheme, host field and target must split the same way, or
// the request would go to another place than the one that was checked.

#include <http_client/parsed_uri.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool same(const velto::http_client::ParsedURI& a, const velto::http_client::ParsedURI& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target &&
           a.hostHeader == b.hostHeader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velto::http_client;
    std::string url(reinterpret_cast<const char*>(data), size);
    ParsedURI parsed;
    if (!parseURI(url, parsed)) {
        return 0;
    }
    if ((parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty() || !isValidPort(parsed.port) ||
        parsed.target.empty() || parsed.target[0] != '/' || !isValidTarget(parsed.target) ||
        parsed.target.find('#') != std::string::npos) {
        abort();
    }
    ParsedURI again;
    if (!parseURI(parsed.scheme + "://" + parsed.hostHeader + parsed.target, again) || !same(parsed, again)) {
        abort();
    }
    return 0;
}
