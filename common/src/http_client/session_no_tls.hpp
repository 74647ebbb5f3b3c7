/*
 * Ties the shared session steps to an unencrypted socket, with the hooks resolved at compile time
 * instead of through virtual functions.
 */
#pragma once
// One HTTP request over a plain TCP connection of its own.

#include "session_base.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace velto::http_client {

class SessionNoTls : public SessionBase<SessionNoTls> {
public:
    SessionNoTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);

private:
    friend class SessionBase<SessionNoTls>;

    // Needs the socket that onConnected stores, so it must not be called earlier.
    boost::asio::ip::tcp::socket& stream() { return *socket_; }
    void onConnected(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const std::string& host,
                     ResponseCallback callback);
    void onResponse(ResponseCallback callback);
};

} // namespace velto::http_client
