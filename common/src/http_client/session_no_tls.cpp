#include "session_no_tls.hpp"

#include <util/common_error.hpp>

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velto::http_client {

namespace http = boost::beast::http;

SessionNoTls::SessionNoTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : io_(io),
      socket_(std::make_unique<boost::asio::ip::tcp::socket>(io)),
      connector_(std::make_shared<TcpMultiConnector>(io, logger)),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::http_client::SessionNoTls")
{
}

void SessionNoTls::doRequest(const ParsedURI& uri, BeastRequest request, ResponseCallback callback)
{
    if (stopped_) {
        boost::asio::post(io_, [callback = std::move(callback)]() { callback(CommonError::stopped, Response()); });
        return;
    }
    request_ = std::move(request);
    connector_->asyncConnect(
        uri.host, uri.port,
        [self = shared_from_this(), callback = std::move(callback)](
            const boost::system::error_code& ec, std::unique_ptr<boost::asio::ip::tcp::socket> socket) mutable {
            if (self->stopped_) {
                callback(CommonError::stopped, Response());
                return;
            }
            if (ec) {
                callback(ec, Response());
                return;
            }
            self->socket_ = std::move(socket);
            self->onConnect(std::move(callback));
        });
}

void SessionNoTls::onConnect(ResponseCallback callback)
{
    http::async_write(*socket_, request_,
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

void SessionNoTls::onWrite(ResponseCallback callback)
{
    http::async_read(*socket_, buffer_, response_,
                     [self = shared_from_this(), callback = std::move(callback)](const boost::system::error_code& ec,
                                                                                 std::size_t) mutable {
                         if (self->stopped_) {
                             callback(CommonError::stopped, Response());
                             return;
                         }
                         if (ec) {
                             callback(ec, Response());
                             return;
                         }
                         Response response = toResponse(self->response_);
                         boost::system::error_code ignored;
                         self->socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                         callback(CommonError::ok, std::move(response));
                     });
}

void SessionNoTls::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    connector_->stop();
}

} // namespace velto::http_client
