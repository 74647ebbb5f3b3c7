#pragma once
// What passes between the HTTP client and its callers: the request handed
// over, the response given back, and the handle of a request in flight.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace velto::http_client {

struct Request {
    int method = 0; // a boost::beast::http::verb value; 0 (unknown) is refused
    std::string url;
    std::string contentType; // empty: no "Content-Type" field
    std::string body;
    std::map<std::string, std::string> headers; // extra fields, sent in name order
};

class Response {
public:
    Response() = default;
    Response(std::string contentType, std::string payload, uint16_t statusCode)
        : contentType_(std::move(contentType)), payload_(std::move(payload)), statusCode_(statusCode)
    {
    }
    virtual ~Response() = default;
    Response(const Response&) = default;
    Response& operator=(const Response&) = default;
    Response(Response&&) = default;
    Response& operator=(Response&&) = default;

    const std::string& getContentType() const { return contentType_; }
    const std::string& getPayload() const { return payload_; }
    uint16_t getStatusCode() const { return statusCode_; }

private:
    std::string contentType_;
    std::string payload_;
    uint16_t statusCode_ = 0;
};

using ResponseCallback = std::function<void(const boost::system::error_code&, Response)>;

// A request in flight. Callers hold it weakly; stop ends it early and its
// callback then reports CommonError::stopped, unless it has already run.
class HttpRequestOperation {
public:
    virtual ~HttpRequestOperation() = default;
    virtual void stop() = 0;
};

} // namespace velto::http_client
