/*
 * Creates tunnel handles and registers them in one set per protocol, whose shared pointers keep a
 * tunnel alive even if its creator lets go. A stopped UDP handle calls back into
 * removeUdpTunnel(), so the set shrinks through the tunnels themselves.
 */
#include "tunnelling.hpp"

#include "tcp_tunnel.hpp"
#include "udp_tunnel.hpp"

#include <connection/connection.hpp>

namespace velto::tunnel {

Tunnelling::Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
                       std::shared_ptr<log::Logger> logger)
    : io_(io), connection_(std::move(connection)), logger_(std::move(logger))
{
}

std::shared_ptr<TcpTunnel> Tunnelling::createTcpTunnel()
{
    auto connection = connection_.lock();
    if (!connection) {
        return nullptr;
    }
    // shared_from_this() requires that a shared_ptr already owns this object; otherwise it throws
    // std::bad_weak_ptr.
    auto tunnel = std::make_shared<TcpTunnel>(io_.get_executor(), shared_from_this(), connection, logger_);
    tcpTunnels_.insert(tunnel);
    return tunnel;
}

void Tunnelling::removeTcpTunnel(std::shared_ptr<TcpTunnel> tunnel)
{
    tcpTunnels_.erase(tunnel);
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
    // Erasing by key does nothing for an absent handle, so a repeated stop() may come here again.
    udpTunnels_.erase(tunnel);
}

void Tunnelling::stop()
{
    // Each stop erases its handle from the live set, so copies are walked.
    auto tcpTunnels = tcpTunnels_;
    for (const auto& tunnel : tcpTunnels) {
        tunnel->stop();
    }
    auto udpTunnels = udpTunnels_;
    for (const auto& tunnel : udpTunnels) {
        tunnel->stop();
    }
}

} // namespace velto::tunnel
