#pragma once
// One HTTP request over a plain TCP connection of its own.

#include "build_request.hpp"
#include "http_records.hpp"
#include "parsed_uri.hpp"
#include "session_response.hpp"

#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/tcp_connector.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace velto::http_client {

class SessionNoTls : public HttpRequestOperation, public std::enable_shared_from_this<SessionNoTls> {
public:
    SessionNoTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);

    // Once, on the I/O thread. The callback runs exactly once, never inside
    // this call or stop.
    void doRequest(const ParsedURI& uri, BeastRequest request, ResponseCallback callback);
    void stop() override;

private:
    void onConnect(ResponseCallback callback);
    void onWrite(ResponseCallback callback);

    boost::asio::io_context& io_;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    std::shared_ptr<TcpMultiConnector> connector_;
    boost::beast::flat_buffer buffer_;
    BeastRequest request_;
    BeastResponse response_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace velto::http_client
