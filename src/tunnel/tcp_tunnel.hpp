#pragma once
// The core handle of one TCP tunnel: what the C API object holds. It owns the
// tunnel's working object and forwards to it; stopping it also takes it out
// of its connection's registry.

#include <util/logger.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class Tunnelling;
class TcpTunnelImpl;

class TcpTunnel : public std::enable_shared_from_this<TcpTunnel> {
public:
    using Callback = std::function<void(const boost::system::error_code&)>;

    TcpTunnel(boost::asio::any_io_executor executor, std::shared_ptr<Tunnelling> registry,
              std::shared_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger);
    ~TcpTunnel();
    TcpTunnel(const TcpTunnel&) = delete;
    TcpTunnel& operator=(const TcpTunnel&) = delete;

    boost::system::error_code setLocalPort(uint16_t port);
    boost::system::error_code setServiceId(const std::string& serviceId);
    void asyncOpen(Callback callback);
    void asyncClose(Callback callback);
    // The bound port once open; CommonError::invalid_state otherwise.
    boost::system::error_code getLocalPort(uint16_t* port);
    void stop();

    const std::shared_ptr<TcpTunnelImpl>& getImpl() const { return impl_; }

private:
    std::weak_ptr<Tunnelling> registry_;
    std::shared_ptr<TcpTunnelImpl> impl_;
};

} // namespace velto::tunnel
