#pragma once
// The HTTP/1.1 client seen by its callers, and its Boost.Beast implementation.
// Every request is reported exactly once, on the I/O thread, never inside the
// call that started it.

#include "http_records.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velto::http_client {

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Stops every request in flight; later requests report CommonError::stopped.
    virtual void stop() = 0;
    virtual std::weak_ptr<HttpRequestOperation> asyncRequest(Request request, ResponseCallback callback) = 0;
};

class HttpClientImpl;

class HttpClientBeast : public HttpClient {
public:
    HttpClientBeast(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);
    // Stops the requests in flight, as stop does.
    ~HttpClientBeast() override;
    HttpClientBeast(const HttpClientBeast&) = delete;
    HttpClientBeast& operator=(const HttpClientBeast&) = delete;

    void stop() override;
    std::weak_ptr<HttpRequestOperation> asyncRequest(Request request, ResponseCallback callback) override;

    // Replace the trusted roots for later HTTPS requests. CommonError::
    // invalid_argument, with nothing changed, when a text holds no certificate.
    boost::system::error_code setRootCertificates(const std::vector<std::string>& pemTexts);
    boost::system::error_code addRootCertificate(const std::string& pemText);

    static std::vector<std::string> getDefaultRootCertificates();

private:
    std::shared_ptr<HttpClientImpl> impl_;
};

} // namespace velto::http_client
