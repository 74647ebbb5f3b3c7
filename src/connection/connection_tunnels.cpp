/*
 * Creates TCP and UDP tunnels for a connection by passing each request straight to the tunnelling_
 * object.
 */
#include "connection.hpp"

#include <tunnel/tcp_tunnel.hpp>
#include <tunnel/tunnelling.hpp>
#include <tunnel/udp_tunnel.hpp>

namespace velto::connection {

std::shared_ptr<tunnel::TcpTunnel> Connection::createTcpTunnel()
{
    return tunnelling_->createTcpTunnel();
}

std::shared_ptr<tunnel::UdpTunnel> Connection::createUdpTunnel()
{
    return tunnelling_->createUdpTunnel();
}

} // namespace velto::connection
