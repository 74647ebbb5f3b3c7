#pragma once
// The steps both sessions take over their own stream: connect to the URI's
// host, write the request, read the response, and stop. `Session` gives the
// stream (the socket itself, or TLS over it) and what follows the connect and
// the response:
//   Stream& stream();
//   void onConnected(std::unique_ptr<tcp::socket> socket, const std::string& host, ResponseCallback callback);
//   void onResponse(ResponseCallback callback);

#include "build_request.hpp"
#include "http_records.hpp"
#include "parsed_uri.hpp"
#include "session_response.hpp"

#include <util/common_error.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/tcp_connector.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <string>

namespace velto::http_client {

template <typename Session>
class SessionBase : public HttpRequestOperation, public std::enable_shared_from_this<Session> {
public:
    // Once, on the I/O thread. The callback runs exactly once, never inside
    // this call or stop.
    void doRequest(const ParsedURI& uri, BeastRequest request, ResponseCallback callback)
    {
        if (stopped_) {
            boost::asio::post(io_, [callback = std::move(callback)]() { callback(CommonError::stopped, Response()); });
            return;
        }
        request_ = std::move(request);
        connector_->asyncConnect(
            uri.host, uri.port,
            [self = this->shared_from_this(), host = uri.host, callback = std::move(callback)](
                const boost::system::error_code& ec, std::unique_ptr<boost::asio::ip::tcp::socket> socket) mutable {
                continueStep(self->stopped_, ec, callback,
                             [&] { self->onConnected(std::move(socket), host, std::move(callback)); });
            });
    }

    void stop() override
    {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        closeSocket();
        connector_->stop();
    }

protected:
    SessionBase(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, const char* trackerName)
        : io_(io),
          connector_(std::make_shared<TcpMultiConnector>(io, logger)),
          logger_(std::move(logger)),
          tracker_(logger_, trackerName)
    {
    }

    // Writes the request to the session's stream and reads the response into
    // response_, then hands over to the session's onResponse.
    void writeRequest(ResponseCallback callback)
    {
        namespace http = boost::beast::http;
        http::async_write(
            session().stream(), request_,
            [self = this->shared_from_this(), callback = std::move(callback)](const boost::system::error_code& ec,
                                                                              std::size_t) mutable {
                continueStep(self->stopped_, ec, callback, [&] { self->readResponse(std::move(callback)); });
            });
    }

    void closeSocket()
    {
        if (!socket_) {
            return;
        }
        boost::system::error_code ignored;
        socket_->cancel(ignored);
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
    }

    boost::asio::io_context& io_;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    std::shared_ptr<TcpMultiConnector> connector_;
    boost::beast::flat_buffer buffer_;
    BeastRequest request_;
    BeastResponse response_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;

private:
    Session& session() { return static_cast<Session&>(*this); }

    void readResponse(ResponseCallback callback)
    {
        namespace http = boost::beast::http;
        http::async_read(
            session().stream(), buffer_, response_,
            [self = this->shared_from_this(), callback = std::move(callback)](const boost::system::error_code& ec,
                                                                              std::size_t) mutable {
                continueStep(self->stopped_, ec, callback, [&] { self->onResponse(std::move(callback)); });
            });
    }
};

} // namespace velto::http_client
