/*
 * Turns a host and port into one connected socket in two stages: two lookups in turn fill one
 * endpoint set, then a timer starts attempts on its members while earlier ones still run.
 * callback_ marks the connect stage as live: onResolved sets it, and whoever ends the stage
 * empties it before the result goes out, so handlers that arrive later find it empty and return.
 * Pending handlers hold a shared_ptr to their object, so both classes must be owned by one.
 * Nothing here locks, so calls and handlers must not overlap.
 */
#include "tcp_connector.hpp"

#include "common_error.hpp"
#include "util.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace velto {

namespace {
constexpr const char* kModule = "tcp_connector";
using boost::asio::ip::tcp;
} // namespace

TcpConnector::TcpConnector(boost::asio::io_context& io, tcp::endpoint endpoint)
    : socket_(std::make_unique<tcp::socket>(io)), endpoint_(std::move(endpoint))
{
}

void TcpConnector::asyncConnect(std::function<void(const boost::system::error_code&)> completion)
{
    // A socket already opened through socket() is connected as it is.
    if (!socket_->is_open()) {
        boost::system::error_code ec;
        socket_->open(endpoint_.protocol(), ec);
        if (ec) {
            // Posted, so that the completion does not re-enter the caller while it is still
            // starting the attempt.
            boost::asio::post(socket_->get_executor(),
                              [self = shared_from_this(), ec, completion = std::move(completion)]() { completion(ec); });
            return;
        }
    }
    socket_->async_connect(endpoint_, [self = shared_from_this(), completion = std::move(completion)](
                                          const boost::system::error_code& ec) { completion(ec); });
}

TcpMultiConnector::TcpMultiConnector(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : io_(io), logger_(std::move(logger)), attemptTimer_(io), resolver_(io)
{
}

void TcpMultiConnector::asyncConnect(const std::string& host, const std::string& port, Callback callback)
{
    auto endpoints = std::make_shared<EndpointSet>();
    resolver_.async_resolve(
        tcp::v4(), host, port,
        [self = shared_from_this(), host, port, endpoints, callback = std::move(callback)](
            const boost::system::error_code& ec, tcp::resolver::results_type results) mutable {
            // An aborted lookup ends the operation here. Any other IPv4 error is carried along
            // instead, since the IPv6 lookup may still find addresses.
            if (ec.value() == boost::asio::error::operation_aborted) {
                self->onResolved(host, ec, *endpoints, std::move(callback));
                return;
            }
            if (!ec) {
                for (const auto& r : results) {
                    endpoints->insert(r.endpoint());
                }
            }
            self->resolveV6(host, port, ec, endpoints, std::move(callback));
        });
}

void TcpMultiConnector::resolveV6(const std::string& host, const std::string& port,
                                  boost::system::error_code v4Error, std::shared_ptr<EndpointSet> endpoints,
                                  Callback callback)
{
    resolver_.async_resolve(
        tcp::v6(), host, port,
        [self = shared_from_this(), host, v4Error, endpoints, callback = std::move(callback)](
            const boost::system::error_code& ec, tcp::resolver::results_type results) mutable {
            if (ec == boost::asio::error::operation_aborted) {
                self->onResolved(host, ec, *endpoints, std::move(callback));
                return;
            }
            if (!ec) {
                for (const auto& r : results) {
                    endpoints->insert(r.endpoint());
                }
            }
            // One successful family is enough. If IPv4 fails and IPv6 succeeds the result is ok;
            // if both fail the IPv4 error is reported and the IPv6 one dropped.
            boost::system::error_code result = (v4Error && ec) ? v4Error : make_error_code(CommonError::ok);
            self->onResolved(host, result, *endpoints, std::move(callback));
        });
}

void TcpMultiConnector::onResolved(const std::string& host, const boost::system::error_code& ec,
                                   const EndpointSet& endpoints, Callback callback)
{
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "Resolve of host {} failed {} {}", host, ec.value(), ec.message());
        callback(ec, nullptr);
        return;
    }
    // Reached without an error when a lookup succeeded but added nothing to the set.
    if (endpoints.empty()) {
        VELTO_LOG_TRACE(logger_, kModule, "Resolve of host {} resolved to 0 endpoints", host);
        callback(CommonError::dns_lookup_failed, nullptr);
        return;
    }
    // The set has removed duplicates and sorted the endpoints, IPv4 before IPv6, so IPv4 addresses
    // are tried first.
    pending_.insert(pending_.end(), endpoints.begin(), endpoints.end());
    callback_ = std::move(callback);
    startConnect();
}

void TcpMultiConnector::startConnect()
{
    // Ends the timer chain: either the operation is over or every endpoint has had its attempt.
    if (!callback_ || pending_.empty()) {
        return;
    }
    // The timer is armed again on each round. With three endpoints, attempts start at about 0, 500
    // and 1000 ms, and the wake-up at 1500 ms finds pending_ empty.
    attemptTimer_.expires_at(util::deadlineAfter(attemptInterval_));
    attemptTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->startConnect();
        }
    });
    auto attempt = std::make_shared<TcpConnector>(io_, pending_.front());
    pending_.pop_front();
    attempts_.insert(attempt);
    attempt->asyncConnect([self = shared_from_this(), attempt](const boost::system::error_code& ec) {
        self->onAttempt(ec, attempt);
    });
}

void TcpMultiConnector::onAttempt(const boost::system::error_code& ec, const std::shared_ptr<TcpConnector>& attempt)
{
    // Cancelled attempts still complete, after the operation has ended; their results are dropped
    // here.
    if (!callback_) {
        return;
    }
    // The finished attempt leaves the set first, so the loop below cancels only the others and not
    // the winning socket.
    attempts_.erase(attempt);
    if (!ec) {
        for (const auto& other : attempts_) {
            boost::system::error_code ignored;
            other->socket().cancel(ignored);
        }
        attempts_.clear();
        attemptTimer_.cancel();
        auto callback = std::move(callback_);
        // Cleared by hand, because a moved-from std::function need not be empty and the other
        // handlers test it.
        callback_ = nullptr;
        callback(ec, attempt->takeSocket());
        return;
    }
    // A failure is reported only when nothing is waiting or running. If the first of two endpoints
    // is refused after 10 ms, pending_ still holds the second and the operation goes on. The
    // caller gets the error of the attempt that finished last.
    if (pending_.empty() && attempts_.empty()) {
        auto callback = std::move(callback_);
        callback_ = nullptr;
        callback(ec, nullptr);
    }
}

void TcpMultiConnector::stop()
{
    for (const auto& attempt : attempts_) {
        boost::system::error_code ignored;
        attempt->socket().cancel(ignored);
    }
    attempts_.clear();
    attemptTimer_.cancel();
    auto callback = std::move(callback_);
    callback_ = nullptr;
    // A repeated stop finds the callback gone and posts nothing, so it is called once at most.
    if (callback) {
        boost::asio::post(io_, [self = shared_from_this(), callback = std::move(callback)]() {
            callback(CommonError::stopped, nullptr);
        });
    }
}

} // namespace velto
