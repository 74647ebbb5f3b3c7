#pragma once
// The state behind an HttpClientBeast: the requests in flight (weakly), the
// stopped flag and the TLS context every new HTTPS session uses. Requests and
// stop may come from any thread; sessions and callbacks run on the I/O thread.

#include "build_request.hpp"
#include "http_records.hpp"
#include "parsed_uri.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::http_client {

class HttpClientImpl : public std::enable_shared_from_this<HttpClientImpl> {
public:
    HttpClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);

    std::weak_ptr<HttpRequestOperation> asyncRequest(Request request, ResponseCallback callback);
    void stop();

    // Run once, by the owner, right after construction.
    void installBundledRootCertificates();
    boost::system::error_code setRootCertificates(const std::vector<std::string>& pemTexts);
    boost::system::error_code addRootCertificate(const std::string& pemText);

private:
    // Registers the session and starts it on the I/O thread, unless a stop
    // came in since the request was checked.
    template <typename Session>
    std::weak_ptr<HttpRequestOperation> startSession(std::shared_ptr<Session> session, ParsedURI uri,
                                                     BeastRequest message, ResponseCallback callback);
    // Queues the callback with the error and an empty response.
    void postCallback(ResponseCallback callback, const boost::system::error_code& ec);
    // Takes the certificate mutex; the main mutex is taken inside it.
    boost::system::error_code replaceRootCertificates(std::vector<std::string> pemTexts);

    boost::asio::io_context& io_;
    // Lock order: certificateMutex_ before mutex_.
    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpRequestOperation>> pending_;
    bool stopped_ = false;
    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    std::mutex certificateMutex_;
    std::vector<std::string> rootCertificates_;
    std::shared_ptr<log::Logger> logger_;
};

} // namespace velto::http_client
