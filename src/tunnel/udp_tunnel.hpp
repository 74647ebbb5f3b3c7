#pragma once
// The core handle of a UDP tunnel, held by the C API object: owns the tunnel
// and forwards to it; stopping it takes it out of its connection's registry.

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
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
class UdpTunnelImpl;

class UdpTunnel : public std::enable_shared_from_this<UdpTunnel> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    UdpTunnel(boost::asio::io_context& io, std::shared_ptr<Tunnelling> tunnelling,
              std::shared_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger);
    ~UdpTunnel();
    UdpTunnel(const UdpTunnel&) = delete;
    UdpTunnel& operator=(const UdpTunnel&) = delete;

    void asyncOpen(const std::string& serviceId, uint16_t localPort, Completion completion);
    void asyncClose(Completion completion);
    boost::system::error_code getLocalPort(uint16_t* port);
    boost::system::error_code setFragmentThreshold(uint64_t bytes);
    void stop();

    const std::shared_ptr<UdpTunnelImpl>& impl() const { return impl_; }

private:
    std::weak_ptr<Tunnelling> tunnelling_;
    std::shared_ptr<UdpTunnelImpl> impl_;
};

} // namespace velto::tunnel
