#include "session_tls.hpp"

#include "http_client_impl.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velto::http_client {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {
constexpr const char* kModule = "http_client_impl_tls";
}

SessionTls::SessionTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<boost::asio::ssl::context> tlsContext, std::shared_ptr<HttpClientImpl> owner)
    : io_(io),
      owner_(std::move(owner)),
      connector_(std::make_shared<TcpMultiConnector>(io, logger)),
      tlsContext_(std::move(tlsContext)),
      closeTimer_(io),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::http_client::SessionTls")
{
}

void SessionTls::doRequest(const ParsedURI& uri, BeastRequest request, ResponseCallback callback)
{
    if (stopped_) {
        boost::asio::post(io_, [callback = std::move(callback)]() { callback(CommonError::stopped, Response()); });
        return;
    }
    request_ = std::move(request);
    connector_->asyncConnect(
        uri.host, uri.port,
        [self = shared_from_this(), host = uri.host, callback = std::move(callback)](
            const boost::system::error_code& ec, std::unique_ptr<tcp::socket> socket) mutable {
            if (self->stopped_) {
                callback(CommonError::stopped, Response());
                return;
            }
            if (ec) {
                callback(ec, Response());
                return;
            }
            self->socket_ = std::move(socket);
            self->stream_ = std::make_unique<TlsStream>(*self->socket_, *self->tlsContext_);
            if (auto configError = self->configureHost(host)) {
                callback(configError, Response());
                return;
            }
            self->stream_->async_handshake(
                boost::asio::ssl::stream_base::client,
                [self, callback = std::move(callback)](const boost::system::error_code& handshakeError) mutable {
                    self->onHandshake(handshakeError, std::move(callback));
                });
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
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        return CommonError::invalid_argument;
    }
    return {};
}

void SessionTls::onHandshake(const boost::system::error_code& ec, ResponseCallback callback)
{
    if (stopped_) {
        callback(CommonError::stopped, Response());
        return;
    }
    if (!ec) {
        onConnect(std::move(callback));
        return;
    }
    long verifyResult = SSL_get_verify_result(stream_->native_handle());
    if (verifyResult == X509_V_OK) {
        callback(ec, Response());
        return;
    }
    VELTO_LOG_ERROR(logger_, kModule, "Server certificate verification failed: {}",
                    X509_verify_cert_error_string(verifyResult));
    callback(CommonError::certificate_verification_failed, Response());
}

void SessionTls::onConnect(ResponseCallback callback)
{
    http::async_write(*stream_, request_,
                      [self = shared_from_this(), callback = std::move(callback)](
                          const boost::system::error_code& ec, std::size_t) mutable {
                          if (self->stopped_) {
                              callback(CommonError::stopped, Response());
                          } else if (ec) {
                              callback(ec, Response());
                          } else {
                              self->onWrite(std::move(callback));
                          }
                      });
}

void SessionTls::onWrite(ResponseCallback callback)
{
    http::async_read(*stream_, buffer_, response_,
                     [self = shared_from_this(), callback = std::move(callback)](const boost::system::error_code& ec,
                                                                                 std::size_t) mutable {
                         if (self->stopped_) {
                             callback(CommonError::stopped, Response());
                         } else if (ec) {
                             callback(ec, Response());
                         } else {
                             self->deliver(std::move(callback));
                         }
                     });
}

void SessionTls::deliver(ResponseCallback callback)
{
    Response response = toResponse(response_);
    // A server that never answers close_notify must not hold the socket.
    closeTimer_.expires_at(util::deadlineAfter(closeLimit_));
    closeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->close();
        }
    });
    stream_->async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
        self->closeTimer_.cancel();
        self->close();
    });
    callback(CommonError::ok, std::move(response));
}

void SessionTls::close()
{
    if (!socket_) {
        return;
    }
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

void SessionTls::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    close();
    connector_->stop();
}

} // namespace velto::http_client
