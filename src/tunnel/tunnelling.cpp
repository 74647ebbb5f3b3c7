#include "tunnelling.hpp"

#include "udp_tunnel.hpp"

namespace velto::tunnel {

Tunnelling::Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
                       std::shared_ptr<log::Logger> logger)
    : io_(io), connection_(std::move(connection)), logger_(std::move(logger))
{
}

std::shared_ptr<UdpTunnel> Tunnelling::createUdpTunnel()
{
    auto connection = connection_.lock();
    if (!connection) {
        return nullptr;
    }
    auto tunnel = std::make_shared<UdpTunnel>(io_, shared_from_this(), connection, logger_);
    udpTunnels_.insert(tunnel);
    return tunnel;
}

void Tunnelling::removeUdpTunnel(std::shared_ptr<UdpTunnel> tunnel)
{
    udpTunnels_.erase(tunnel);
}

void Tunnelling::stop()
{
    stopped_ = true;
    // Each stop takes its tunnel out of the live set.
    auto udpTunnels = udpTunnels_;
    for (auto& tunnel : udpTunnels) {
        tunnel->stop();
    }
}

} // namespace velto::tunnel
