#include "connection.hpp"

#include <tunnel/tunnelling.hpp>
#include <tunnel/udp_tunnel.hpp>

namespace velto::connection {

std::shared_ptr<tunnel::UdpTunnel> Connection::createUdpTunnel()
{
    return tunnelling_->createUdpTunnel();
}

} // namespace velto::connection
