/*
 * Checks a caller's headers and method, then assembles the message in a local object that is moved
 * to the output only when complete. The order matters: defaults come first, caller headers may
 * replace two of them, and the length is computed last from the body.
 */
#include "build_request.hpp"

#include <util/common_error.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace velto::http_client {

namespace http = boost::beast::http;

namespace {

bool isTokenChar(unsigned char c)
{
    // strchr also finds the terminating zero of its string, so a zero byte is ruled out first.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isAllowedField(const std::string& name, const std::string& value)
{
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
        return false;
    }
    // Control characters other than tab are refused, since a CR or LF would end the field's line
    // early. An empty value and bytes from 0x80 up pass.
    bool valueOk = std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 || b == 0x09) && b != 0x7F;
    });
    return valueOk && !boost::iequals(name, "content-length") && !boost::iequals(name, "transfer-encoding") &&
           !boost::iequals(name, "host");
}

} // namespace

boost::system::error_code buildRequest(const Request& request, const ParsedURI& uri, BeastRequest& out)
{
    for (const auto& [name, value] : request.headers) {
        if (!isAllowedField(name, value)) {
            return CommonError::invalid_argument;
        }
    }
    // Values outside the message layer's table would only fail while writing.
    if (request.method <= static_cast<int>(http::verb::unknown) || request.method > static_cast<int>(http::verb::unlink)) {
        return CommonError::invalid_argument;
    }
    auto method = static_cast<http::verb>(request.method);
    if (method == http::verb::trace && !request.body.empty()) {
        return CommonError::invalid_argument;
    }
    try {
        BeastRequest message;
        message.version(11);
        message.method(method);
        message.target(uri.target);
        message.set(http::field::host, uri.hostHeader);
        message.set(http::field::user_agent, "v5");
        if (!request.contentType.empty()) {
            message.set(http::field::content_type, request.contentType);
        }
        for (const auto& [name, value] : request.headers) {
            // insert adds a field beside an equal one, so the default is erased first. Other
            // repeated names are all kept, while of two User-Agent headers the last wins.
            if (boost::iequals(name, "user-agent") || boost::iequals(name, "content-type")) {
                message.erase(name);
            }
            message.insert(name, value);
        }
        message.body() = request.body;
        // Sets the framing fields from the body, so it must follow the assignment above.
        message.prepare_payload();
        out = std::move(message);
    } catch (const std::exception&) {
        // The message layer throws for input it refuses; callers get an error.
        return CommonError::invalid_argument;
    }
    return CommonError::ok;
}

} // namespace velto::http_client
