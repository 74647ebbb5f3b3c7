#pragma once
// The tunnels of one connection: makes the core tunnel handles, keeps each
// until it is stopped, and stops all of them when the connection stops. It
// also holds the connection's counter of datagram ids for fragmented UDP
// tunnel datagrams. Core thread only; holds the connection by weak pointer.

#include <util/logger.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <set>

namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class TcpTunnel;

class Tunnelling : public std::enable_shared_from_this<Tunnelling> {
public:
    Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
               std::shared_ptr<log::Logger> logger);

    // Empty when the connection no longer exists.
    std::shared_ptr<TcpTunnel> createTcpTunnel();
    void removeTcpTunnel(std::shared_ptr<TcpTunnel> tunnel);

    // Stops every tunnel of the connection, the TCP tunnels first; the sets
    // end empty.
    void stop();

    // Shared by every UDP tunnel and flow of the connection; never reset.
    uint64_t nextDatagramId = 0;

    std::size_t tcpTunnelCount() const { return tcpTunnels_.size(); }

private:
    // Ordered by the handle's address.
    std::set<std::shared_ptr<TcpTunnel>> tcpTunnels_;
    boost::asio::any_io_executor executor_;
    std::weak_ptr<connection::Connection> connection_;
    std::shared_ptr<log::Logger> logger_;
};

} // namespace velto::tunnel
