#pragma once
// One HTTPS request over a TCP connection of its own, with server-name
// indication and a check of the server's name or address against its
// certificate. The TLS close after the response is bounded by a timer.

#include "session_base.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velto::http_client {

class HttpClientImpl;

class SessionTls : public SessionBase<SessionTls> {
public:
    SessionTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<boost::asio::ssl::context> tlsContext, std::shared_ptr<HttpClientImpl> owner);

private:
    friend class SessionBase<SessionTls>;
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    TlsStream& stream() { return *stream_; }
    void onConnected(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const std::string& host,
                     ResponseCallback callback);
    boost::system::error_code configureHost(const std::string& host);
    void onHandshake(const boost::system::error_code& ec, ResponseCallback callback);
    void onResponse(ResponseCallback callback);

    std::shared_ptr<HttpClientImpl> owner_;
    std::unique_ptr<TlsStream> stream_; // over socket_, which it does not own
    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    boost::asio::steady_timer closeTimer_;
    std::chrono::milliseconds closeLimit_{2000};
};

} // namespace velto::http_client
