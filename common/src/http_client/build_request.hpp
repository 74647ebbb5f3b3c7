#pragma once
// Turns a caller's request and its parsed URL into the HTTP/1.1 message.

#include "http_records.hpp"
#include "parsed_uri.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace velto::http_client {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// CommonError::invalid_argument, with `out` untouched, for an extra header
// field that HTTP does not allow or that would override the framing or the
// host, and for a method the message layer refuses (unknown, or TRACE with a
// body).
boost::system::error_code buildRequest(const Request& request, const ParsedURI& uri, BeastRequest& out);

} // namespace velto::http_client
