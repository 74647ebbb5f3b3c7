#pragma once
// What both sessions share: the Beast response type and its conversion into
// the caller's Response.

#include "http_records.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velto::http_client {

using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

Response toResponse(const BeastResponse& response);

} // namespace velto::http_client
