#pragma once
// One HTTPS request over a TCP connection of its own, with server-name
// indication and a check of the server's name or address against its
// certificate. The TLS close after the response is bounded by a timer.

#include "build_request.hpp"
#include "http_records.hpp"
#include "parsed_uri.hpp"
#include "session_response.hpp"

#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/tcp_connector.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>

namespace velto::http_client {

class HttpClientImpl;

class SessionTls : public HttpRequestOperation, public std::enable_shared_from_this<SessionTls> {
public:
    SessionTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<boost::asio::ssl::context> tlsContext, std::shared_ptr<HttpClientImpl> owner);

    // Once, on the I/O thread. The callback runs exactly once, never inside
    // this call or stop.
    void doRequest(const ParsedURI& uri, BeastRequest request, ResponseCallback callback);
    void stop() override;

private:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    boost::system::error_code configureHost(const std::string& host);
    void onHandshake(const boost::system::error_code& ec, ResponseCallback callback);
    void onConnect(ResponseCallback callback);
    void onWrite(ResponseCallback callback);
    void deliver(ResponseCallback callback);
    void close();

    boost::asio::io_context& io_;
    std::shared_ptr<HttpClientImpl> owner_;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    std::unique_ptr<TlsStream> stream_; // over socket_, which it does not own
    std::shared_ptr<TcpMultiConnector> connector_;
    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    boost::beast::flat_buffer buffer_;
    BeastRequest request_;
    BeastResponse response_;
    boost::asio::steady_timer closeTimer_;
    std::chrono::milliseconds closeLimit_{2000};
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace velto::http_client
