/*
 * Copies a parsed response into the caller's type, with an empty content type when the server sent
 * no such field.
 */
#include "session_response.hpp"

#include <boost/beast/http/field.hpp>

namespace velto::http_client {

Response toResponse(const BeastResponse& response)
{
    std::string contentType;
    auto field = response.find(boost::beast::http::field::content_type);
    if (field != response.end()) {
        contentType = std::string(field->value());
    }
    return Response(std::move(contentType), response.body(), static_cast<uint16_t>(response.result_int()));
}

} // namespace velto::http_client
