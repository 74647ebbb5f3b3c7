#pragma once
// What both sessions share: the Beast response type, its conversion into the
// caller's Response, and the rule every step completion follows.

#include "http_records.hpp"

#include <util/common_error.hpp>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velto::http_client {

using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

Response toResponse(const BeastResponse& response);

// After stop a step ends the request with "Stopped", whatever its own result;
// a failed step ends it with its error; otherwise the next step runs.
template <typename Next>
void continueStep(bool stopped, const boost::system::error_code& ec, ResponseCallback& callback, Next&& next)
{
    if (stopped) {
        callback(CommonError::stopped, Response());
    } else if (ec) {
        callback(ec, Response());
    } else {
        next();
    }
}

} // namespace velto::http_client
