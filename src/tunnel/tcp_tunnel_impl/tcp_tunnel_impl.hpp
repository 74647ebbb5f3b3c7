#pragma once
// The working object of one TCP tunnel: a listening socket on 127.0.0.1, the
// device's stream port of one TCP service asked for over CoAP, and one
// TcpTunnelConnection per accepted local connection, each on a stream of its
// own to that port. Core thread only; holds the connection by weak pointer.

#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace velto::coap {
class CoapRequest;
class CoapResponse;
}
namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class TcpTunnelConnection;

class TcpTunnelImpl : public std::enable_shared_from_this<TcpTunnelImpl> {
public:
    using Callback = std::function<void(const boost::system::error_code&)>;

    // Nesting allowed in the device's connect answer.
    static constexpr std::size_t kMaxCborDepth = 8;

    TcpTunnelImpl(boost::asio::any_io_executor executor, std::shared_ptr<connection::Connection> connection,
                  std::shared_ptr<log::Logger> logger);
    ~TcpTunnelImpl();
    TcpTunnelImpl(const TcpTunnelImpl&) = delete;
    TcpTunnelImpl& operator=(const TcpTunnelImpl&) = delete;

    boost::system::error_code setLocalPort(uint16_t port);
    boost::system::error_code setServiceId(const std::string& serviceId);
    boost::system::error_code getLocalPort(uint16_t* port) const;

    void asyncOpen(Callback callback);
    // The callback is posted, never called inside the call.
    void asyncClose(Callback callback);
    // Runs once: closes the listener and every accepted connection.
    void stop();

    void addConnection(std::shared_ptr<TcpTunnelConnection> connection);
    void removeConnection(std::shared_ptr<TcpTunnelConnection> connection);

    std::size_t connectionCount() const { return connections_.size(); }
    bool isStopped() const { return stopped_; }

private:
    void post(Callback callback, boost::system::error_code ec);
    void asyncCreateAcceptor(Callback callback);
    void asyncGetConnectCoap(Callback callback);
    void handleConnectResponse(const Callback& callback, const boost::system::error_code& ec,
                               const coap::CoapResponse& response);
    void startAccept();

    boost::asio::any_io_executor executor_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    // True while an accept of the current acceptor is outstanding.
    bool accepting_ = false;
    bool opened_ = false;
    bool stopped_ = false;
    std::weak_ptr<connection::Connection> connection_;
    std::weak_ptr<coap::CoapRequest> connectRequest_;
    std::set<std::shared_ptr<TcpTunnelConnection>> connections_;
    uint16_t localPort_ = 0;
    std::string serviceId_;
    uint32_t streamPort_ = 0;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
};

} // namespace velto::tunnel
