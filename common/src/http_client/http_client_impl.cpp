/*
 * Takes a request through URL parsing and message building, gives it a plain or TLS session and
 * starts that on the I/O thread. Failures on the way are posted to the callback. The session list,
 * the stopped flag and the TLS context are shared under mutex_, which is held only briefly and
 * never while a session runs. Root certificates are changed by building a whole new context and
 * swapping the pointer, so sessions that already have the old one keep it.
 */
#include "http_client_impl.hpp"

#include "build_request.hpp"
#include "parsed_uri.hpp"
#include "root_ca_certificates.hpp"
#include "session_no_tls.hpp"
#include "session_tls.hpp"
#include "tls_context.hpp"

#include <util/common_error.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace velto::http_client {

namespace {
constexpr const char* kModule = "http_client_impl";
}

HttpClientImpl::HttpClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : io_(io), logger_(std::move(logger))
{
}

void HttpClientImpl::postCallback(ResponseCallback callback, const boost::system::error_code& ec)
{
    // post, unlike dispatch, never runs the handler inside the call. asyncRequest and startSession
    // rely on that, as they call this with mutex_ held and the callback may start another request.
    boost::asio::post(io_, [callback = std::move(callback), ec]() { callback(ec, Response()); });
}

std::weak_ptr<HttpRequestOperation> HttpClientImpl::asyncRequest(Request request, ResponseCallback callback)
{
    {
        // The lock ends with this block, so parsing does not hold up other threads; startSession
        // therefore checks the flag again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            postCallback(std::move(callback), CommonError::stopped);
            return {};
        }
    }
    ParsedURI uri;
    if (!parseURI(request.url, uri)) {
        postCallback(std::move(callback), CommonError::invalid_url);
        return {};
    }
    BeastRequest message;
    if (auto ec = buildRequest(request, uri, message)) {
        postCallback(std::move(callback), ec);
        return {};
    }

    // Whatever other scheme parseURI lets through gets a TLS session.
    if (uri.scheme == "http") {
        return startSession(std::make_shared<SessionNoTls>(io_, logger_), std::move(uri), std::move(message),
                            std::move(callback));
    }
    std::shared_ptr<boost::asio::ssl::context> tls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tls = tlsContext_;
    }
    return startSession(std::make_shared<SessionTls>(io_, logger_, std::move(tls), shared_from_this()),
                        std::move(uri), std::move(message), std::move(callback));
}

template <typename Session>
std::weak_ptr<HttpRequestOperation> HttpClientImpl::startSession(std::shared_ptr<Session> session, ParsedURI uri,
                                                                 BeastRequest message, ResponseCallback callback)
{
    // Only a weak handle is kept here and given to the caller, so neither prolongs the session's
    // life.
    std::weak_ptr<HttpRequestOperation> handle = std::static_pointer_cast<HttpRequestOperation>(session);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            // Stopped while the request was prepared: it never starts, and
            // the handle expires with the session.
            postCallback(std::move(callback), CommonError::stopped);
            return handle;
        }
        // Finished sessions leave expired entries behind; dropping them at each start keeps the
        // list from growing with every request made.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [](const auto& p) { return p.expired(); }),
                       pending_.end());
        pending_.push_back(handle);
    }
    // Runs outside the lock because dispatch may call doRequest at once when already on the I/O
    // thread. The handler owns the session until then.
    boost::asio::dispatch(io_, [session = std::move(session), uri = std::move(uri), message = std::move(message),
                                callback = std::move(callback)]() mutable {
        session->doRequest(uri, std::move(message), std::move(callback));
    });
    return handle;
}

void HttpClientImpl::stop()
{
    // Strong references are gathered under the lock and used after it, so a session's stop may
    // call back into this object without a deadlock. A second stop finds the list empty and does
    // nothing more.
    std::vector<std::shared_ptr<HttpRequestOperation>> alive;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        for (const auto& p : pending_) {
            if (auto operation = p.lock()) {
                alive.push_back(std::move(operation));
            }
        }
        pending_.clear();
    }
    if (!alive.empty()) {
        boost::asio::dispatch(io_, [alive = std::move(alive)]() {
            for (const auto& operation : alive) {
                operation->stop();
            }
        });
    }
}

void HttpClientImpl::installBundledRootCertificates()
{
    boost::system::error_code ec;
    auto context = createTlsContext(rootCaCertificates, ec);
    if (!context) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not load the bundled root certificates: {}", ec.message());
        // Takes the place of the null context, so that HTTPS sessions still receive one.
        context = createUntrustingTlsContext();
    }
    {
        std::lock_guard<std::mutex> lock(certificateMutex_);
        // After a failure the list starts empty, so a later addRootCertificate builds from its own
        // text alone and does not fail on the bundled ones again.
        rootCertificates_ = ec ? std::vector<std::string>() : rootCaCertificates;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tlsContext_ = std::move(context);
}

boost::system::error_code HttpClientImpl::setRootCertificates(const std::vector<std::string>& pemTexts)
{
    std::lock_guard<std::mutex> certificateLock(certificateMutex_);
    return replaceRootCertificates(pemTexts);
}

boost::system::error_code HttpClientImpl::addRootCertificate(const std::string& pemText)
{
    std::lock_guard<std::mutex> certificateLock(certificateMutex_);
    // Works on a copy, so a bad text leaves the current list as it was. The lock spans reading,
    // building and storing; otherwise one of two simultaneous additions could be lost.
    auto texts = rootCertificates_;
    texts.push_back(pemText);
    return replaceRootCertificates(std::move(texts));
}

// The caller must already hold certificateMutex_; locking it again here would deadlock. The
// context is built before mutex_ is taken, so requests do not wait for certificates to be parsed.
boost::system::error_code HttpClientImpl::replaceRootCertificates(std::vector<std::string> pemTexts)
{
    boost::system::error_code ec;
    auto context = createTlsContext(pemTexts, ec);
    if (!context) {
        return ec;
    }
    // List and context change together and only after success, which keeps the list equal to what
    // new sessions trust.
    rootCertificates_ = std::move(pemTexts);
    std::lock_guard<std::mutex> lock(mutex_);
    tlsContext_ = std::move(context);
    return CommonError::ok;
}

} // namespace velto::http_client
