#pragma once
// One connected TCP socket for a host and port: the host is looked up for
// IPv4 and then IPv6 addresses, and connection attempts race over the sorted
// endpoints, a new one every 500 ms while the earlier ones keep running. The
// first attempt that connects wins; the others are cancelled.

#include "logger.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace velto {

// One attempt: a socket of its own toward one endpoint.
class TcpConnector : public std::enable_shared_from_this<TcpConnector> {
public:
    TcpConnector(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint endpoint);

    // Opens the socket for the endpoint's family when needed, then connects.
    // An open failure comes through the same completion.
    void asyncConnect(std::function<void(const boost::system::error_code&)> completion);

    boost::asio::ip::tcp::socket& socket() { return *socket_; }
    std::unique_ptr<boost::asio::ip::tcp::socket> takeSocket() { return std::move(socket_); }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

private:
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    boost::asio::ip::tcp::endpoint endpoint_;
};

class TcpMultiConnector : public std::enable_shared_from_this<TcpMultiConnector> {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Callback = std::function<void(const boost::system::error_code&, std::unique_ptr<Socket>)>;

    TcpMultiConnector(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);

    // The callback gets the connected socket, or the error and null; it never
    // runs inside this call. One operation per object.
    void asyncConnect(const std::string& host, const std::string& port, Callback callback);

    // Ends the operation: the callback gets CommonError::stopped, posted. A
    // lookup under way is not cancelled; its result is handled as usual.
    void stop();

private:
    friend struct TcpMultiConnectorTestAccess;
    using EndpointSet = std::set<boost::asio::ip::tcp::endpoint>;

    void resolveV6(const std::string& host, const std::string& port, boost::system::error_code v4Error,
                   std::shared_ptr<EndpointSet> endpoints, Callback callback);
    void onResolved(const std::string& host, const boost::system::error_code& ec, const EndpointSet& endpoints,
                    Callback callback);
    void startConnect();
    void onAttempt(const boost::system::error_code& ec, const std::shared_ptr<TcpConnector>& attempt);

    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    boost::asio::steady_timer attemptTimer_;
    boost::asio::ip::tcp::resolver resolver_;
    std::deque<boost::asio::ip::tcp::endpoint> pending_;
    std::set<std::shared_ptr<TcpConnector>> attempts_;
    std::chrono::milliseconds attemptInterval_{500};
    Callback callback_;
};

} // namespace velto
