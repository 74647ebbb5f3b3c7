/*
 * Adds TLS to the shared session steps. Once connected, the socket is wrapped in a TLS stream, the
 * expected server identity is set on it, and the handshake runs before the request is written.
 * After the response the caller is answered at once, while the TLS close goes on in the
 * background. Pending handlers hold the session, and with it the socket and stream they use.
 */
#include "session_tls.hpp"

#include "http_client_impl.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velto::http_client {

using boost::asio::ip::tcp;

namespace {
constexpr const char* kModule = "http_client_impl_tls";
}

SessionTls::SessionTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<boost::asio::ssl::context> tlsContext, std::shared_ptr<HttpClientImpl> owner)
    : SessionBase(io, std::move(logger), "velto::http_client::SessionTls"),
      owner_(std::move(owner)),
      tlsContext_(std::move(tlsContext)),
      closeTimer_(io)
{
}

void SessionTls::onConnected(std::unique_ptr<tcp::socket> socket, const std::string& host, ResponseCallback callback)
{
    // The TLS stream keeps a reference to this socket, so the socket must be in its final place
    // first.
    socket_ = std::move(socket);
    stream_ = std::make_unique<TlsStream>(*socket_, *tlsContext_);
    // The identity must be set before the handshake, because the certificate is checked during it.
    if (auto configError = configureHost(host)) {
        callback(configError, Response());
        return;
    }
    stream_->async_handshake(boost::asio::ssl::stream_base::client,
                             [self = shared_from_this(), callback = std::move(callback)](
                                 const boost::system::error_code& handshakeError) mutable {
                                 self->onHandshake(handshakeError, std::move(callback));
                             });
}

boost::system::error_code SessionTls::configureHost(const std::string& host)
{
    SSL* ssl = stream_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        // Server names are never IP literals; the address itself is checked.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            return CommonError::invalid_argument;
        }
        return {};
    }
    // On failure the reason is taken from OpenSSL's error queue.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
    }
    // Patterns such as "w*.example.com" do not match, and the certificate's subject name is not
    // consulted, only its alternative names.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        return CommonError::invalid_argument;
    }
    return {};
}

void SessionTls::onHandshake(const boost::system::error_code& ec, ResponseCallback callback)
{
    // Stopping closes the socket, which makes the handshake fail; testing the flag first reports
    // that as stopped, not as a network error.
    if (stopped_) {
        callback(CommonError::stopped, Response());
        return;
    }
    if (!ec) {
        writeRequest(std::move(callback));
        return;
    }
    // A handshake can also fail for other reasons, such as a dropped connection. The verify result
    // then stays X509_V_OK and the original error is passed on.
    long verifyResult = SSL_get_verify_result(stream_->native_handle());
    if (verifyResult == X509_V_OK) {
        callback(ec, Response());
        return;
    }
    VELTO_LOG_ERROR(logger_, kModule, "Server certificate verification failed: {}",
                    X509_verify_cert_error_string(verifyResult));
    callback(CommonError::certificate_verification_failed, Response());
}

void SessionTls::onResponse(ResponseCallback callback)
{
    Response response = toResponse(response_);
    // A server that never answers close_notify must not hold the socket.
    closeTimer_.expires_at(util::deadlineAfter(closeLimit_));
    // Cancelling the timer also runs this handler, but with an error, so only a real expiry closes
    // the socket. That close makes the pending shutdown finish, and its handler may then close
    // again without harm.
    closeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->closeSocket();
        }
    });
    stream_->async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
        self->closeTimer_.cancel();
        self->closeSocket();
    });
    // Runs without waiting for the close, so a slow server does not delay the caller.
    callback(CommonError::ok, std::move(response));
}

} // namespace velto::http_client
