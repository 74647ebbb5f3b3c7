#pragma once
// Reading the load balancer's JSON answers: the relay answer, the error body
// of a failed request, and the redacted text of an answer for the log. Every
// number is range-checked before it is used.

#include "client_lb.hpp"

#include <http_client/http_records.hpp>

#include <nlohmann/json.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace velto::client_lb {

struct ErrorBody {
    int code = 0; // one of the load balancer's known codes, else 0
    std::string message;
};

// Read only for the content type "application/json" exactly.
ErrorBody readErrorBody(const http_client::Response& response);

// Fills `out` as far as the answer allows; RelayError::invalid_json_response
// when the token or the relays are missing or mistyped.
boost::system::error_code readRelayAnswer(const nlohmann::json& answer, RelayNodes& out);

// The answer written compactly with the relay token replaced by "<redacted>".
std::string redactedAnswer(const nlohmann::json& answer);

// At most `limit` bytes of the text, marked when cut, for error logs.
std::string logPrefix(const std::string& text, std::size_t limit = 256);

} // namespace velto::client_lb
