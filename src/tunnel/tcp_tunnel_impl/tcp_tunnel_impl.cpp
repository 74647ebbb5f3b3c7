/*
 * Listens on loopback, asks the device over CoAP for the stream port of the configured service,
 * and accepts local connections once a valid answer is in. An open runs through
 * asyncCreateAcceptor, asyncGetConnectCoap and handleConnectResponse to startAccept, which renews
 * itself after an accepted connection. The local port and service id are read during the open, so
 * they must be set before it. stop() is final: stopped_ is never cleared, later opens fail, and
 * late completions check it and back out.
 */
#include "tcp_tunnel_impl.hpp"

#include "tcp_tunnel_connection.hpp"

#include <coap_cpp/coap_request.hpp>
#include <coap_cpp/coap_response.hpp>
#include <connection/connection.hpp>
#include <connection/connection_error.hpp>
#include <tunnel/tunnel_error.hpp>
#include <util/cbor.hpp>
#include <util/common_error.hpp>
#include <util/io_service.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace velto::tunnel {

namespace {

constexpr const char* kModule = "tunnel";
constexpr int kCoapGet = 1;
// CoAP codes as class times 100 plus detail: 2.05 Content is 205, 4.03 is 403 and 4.04 is 404.
constexpr uint16_t kContent = 205;
constexpr uint16_t kForbidden = 403;
constexpr uint16_t kNotFound = 404;
// The registered CoAP content format number of application/cbor.
constexpr int32_t kContentFormatCbor = 60;

} // namespace

TcpTunnelImpl::TcpTunnelImpl(boost::asio::any_io_executor executor, std::shared_ptr<connection::Connection> connection,
                             std::shared_ptr<log::Logger> logger)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::tunnel::TcpTunnelImpl")
{
}

TcpTunnelImpl::~TcpTunnelImpl() = default;

boost::system::error_code TcpTunnelImpl::setLocalPort(uint16_t port)
{
    // Only stored: a listener already bound keeps its port until the next open. Zero lets the
    // system choose one.
    localPort_ = port;
    return TunnelError::ok;
}

boost::system::error_code TcpTunnelImpl::setServiceId(const std::string& serviceId)
{
    serviceId_ = serviceId;
    return TunnelError::ok;
}

boost::system::error_code TcpTunnelImpl::getLocalPort(uint16_t* port) const
{
    // The acceptor exists as soon as the port is bound, but opened_ waits for the device's answer,
    // so both are needed. On failure *port is left untouched.
    if (!acceptor_ || !opened_) {
        return CommonError::invalid_state;
    }
    *port = localPort_;
    return CommonError::ok;
}

void TcpTunnelImpl::post(Callback callback, boost::system::error_code ec)
{
    // Ordered with the calls: a later call finds the completion done.
    IoService::postFollowUp(executor_, [callback = std::move(callback), ec]() {
        if (callback) {
            callback(ec);
        }
    });
}

void TcpTunnelImpl::asyncOpen(Callback callback)
{
    // Tested before the connection, so a tunnel stopped along with its connection reports stopped
    // and not not_connected.
    if (stopped_) {
        post(std::move(callback), CommonError::stopped);
        return;
    }
    auto connection = connection_.lock();
    if (!connection || !connection->isConnected()) {
        post(std::move(callback), ConnectionError::not_connected);
        return;
    }
    asyncCreateAcceptor(std::move(callback));
}

void TcpTunnelImpl::asyncCreateAcceptor(Callback callback)
{
    using boost::asio::ip::tcp;
    // Loopback only: the tunnel is for programs on this machine.
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), localPort_);
    // Kept local until every step has succeeded; ec carries the first failure past the remaining
    // steps.
    auto acceptor = std::make_unique<tcp::acceptor>(executor_);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        // Must precede the bind to have an effect on it.
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        // From here the system queues local connections, though none is accepted before the device
        // has answered.
        acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code reported = ec;
        // The two failures a user can act on get codes of their own and no log line: a port
        // already taken, and one the process may not bind, such as a low port without the rights.
        if (ec == boost::asio::error::address_in_use) {
            reported = TunnelError::port_in_use;
        } else if (ec == boost::asio::error::access_denied) {
            reported = TunnelError::privileged_port;
        } else {
            VELTO_LOG_ERROR(logger_, kModule, "Cannot create socket acceptor {} code: {}", ec.message(), ec.value());
        }
        // A failed re-open does not leave the previous listener serving under
        // a result that says the open failed: the whole tunnel is closed.
        stop();
        post(std::move(callback), reported);
        return;
    }
    // The new socket is bound before the old one closes.
    acceptor_ = std::move(acceptor);
    // The flag described the old acceptor. Left true, it would make startAccept() return at once
    // and the new listener would never accept.
    accepting_ = false;
    auto bound = acceptor_->local_endpoint(ec);
    // Replaces a requested 0 with the port the system chose, for getLocalPort(). A re-open without
    // a new setLocalPort() asks for that same number.
    localPort_ = ec ? 0 : bound.port();
    asyncGetConnectCoap(std::move(callback));
}

void TcpTunnelImpl::asyncGetConnectCoap(Callback callback)
{
    auto connection = connection_.lock();
    if (!connection) {
        post(std::move(callback), CommonError::invalid_state);
        return;
    }
    // For the service id "ssh" the path is /tcp-tunnels/connect/ssh.
    auto request = connection->createCoapRequest(kCoapGet, "/tcp-tunnels/connect/" + serviceId_);
    auto self = shared_from_this();
    request->asyncExecute([self, callback = std::move(callback)](const boost::system::error_code& ec,
                                                                 const coap::CoapResponse& response) {
        self->handleConnectResponse(callback, ec, response);
    });
    // Weak, because the handler holds this object and a strong pointer back could form a cycle.
    // stop() uses it to end a request still running.
    connectRequest_ = request;
}

void TcpTunnelImpl::handleConnectResponse(const Callback& callback, const boost::system::error_code& ec,
                                          const coap::CoapResponse& response)
{
    // Calls the callback directly, as this already runs in a completion. An empty callback is
    // allowed.
    auto done = [&callback](boost::system::error_code result) {
        if (callback) {
            callback(result);
        }
    };
    // Comes before ec, so a request that failed because of stop() is reported as stopped and not
    // by its own error.
    if (stopped_) {
        return done(CommonError::stopped);
    }
    if (ec) {
        return done(ec);
    }
    const uint16_t status = response.getStatusCode();
    if (status == kForbidden) {
        return done(CommonError::forbidden);
    }
    if (status == kNotFound) {
        return done(CommonError::not_found);
    }
    if (status != kContent) {
        VELTO_LOG_ERROR(logger_, kModule, "Tunnel creating failed with code {}", status);
        return done(CommonError::bad_response);
    }
    if (response.getContentFormat() != kContentFormatCbor) {
        VELTO_LOG_ERROR(logger_, kModule, "Invalid response when trying to get tcp tunnel contentType {}, code {}",
                        response.getContentFormat(), status);
        return done(CommonError::bad_response);
    }
    nlohmann::json answer;
    if (!util::decodeCbor(response.getPayload(), kMaxCborDepth, answer)) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot parse response as cbor");
        return done(CommonError::bad_response);
    }
    auto port = answer.is_object() ? answer.find("StreamPort") : answer.end();
    // The order of the tests keeps the iterator from being read at end(). Negative numbers and
    // strings are refused, and so is 4294967296, which the cast below would turn into 0;
    // 4294967295 passes.
    if (!answer.is_object() || port == answer.end() || !port->is_number_unsigned() ||
        port->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot parse response");
        return done(CommonError::bad_response);
    }
    streamPort_ = static_cast<uint32_t>(port->get<uint64_t>());
    startAccept();
    // Set before the callback runs, so that the callback can already ask for the local port.
    opened_ = true;
    done(CommonError::ok);
}

void TcpTunnelImpl::startAccept()
{
    // Keeps one accept outstanding at a time, also when a second open gets its answer on the same
    // acceptor.
    if (!acceptor_ || accepting_) {
        return;
    }
    auto self = shared_from_this();
    // Created ahead of the accept, which needs its socket to fill. It joins the set only in
    // start(), so a failed accept just drops it with the handler.
    auto connection = std::make_shared<TcpTunnelConnection>(executor_, self, logger_);
    if (stopped_) {
        return;
    }
    accepting_ = true;
    auto* acceptor = acceptor_.get();
    acceptor->async_accept(connection->getSocket(), [self, connection, acceptor](const boost::system::error_code& ec) {
        // A replaced acceptor's last accept says nothing about the current one.
        const bool current = self->acceptor_.get() == acceptor;
        if (current) {
            self->accepting_ = false;
        }
        if (ec || !current) {
            return;
        }
        // An accept can succeed with its completion still queued when stop() closes the listener;
        // ec is then clear and the new socket must be closed here.
        if (self->stopped_) {
            boost::system::error_code ignored;
            connection->getSocket().close(ignored);
            return;
        }
        // With the connection gone there is nothing to carry streams, so the accept loop ends and
        // the socket closes with its last reference.
        auto core = self->connection_.lock();
        if (!core) {
            return;
        }
        connection->start(core, self->streamPort_);
        self->startAccept();
    });
}

void TcpTunnelImpl::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    opened_ = false;
    // The connect request and the accepted connections come after an acceptor, so without one
    // there is nothing more to end.
    if (!acceptor_) {
        return;
    }
    if (auto request = connectRequest_.lock()) {
        request->stop();
    }
    boost::system::error_code ignored;
    acceptor_->cancel(ignored);
    acceptor_->close(ignored);
    // Each connection leaves the set once its pending operations have failed.
    auto connections = connections_;
    // Walks a copy, since removeConnection() during the loop would invalidate an iterator into the
    // set.
    for (const auto& connection : connections) {
        connection->stop();
    }
}

void TcpTunnelImpl::asyncClose(Callback callback)
{
    // stop() closes the acceptor but keeps the object, so closing a second time still gives ok. A
    // tunnel whose first open failed has none and gets invalid_state.
    if (acceptor_) {
        stop();
        post(std::move(callback), CommonError::ok);
        return;
    }
    VELTO_LOG_ERROR(logger_, kModule, "Calling close on a tunnel which was never opened");
    post(std::move(callback), CommonError::invalid_state);
}

void TcpTunnelImpl::addConnection(std::shared_ptr<TcpTunnelConnection> connection)
{
    connections_.insert(std::move(connection));
}

void TcpTunnelImpl::removeConnection(std::shared_ptr<TcpTunnelConnection> connection)
{
    connections_.erase(connection);
}

} // namespace velto::tunnel
