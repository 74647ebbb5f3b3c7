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
class UdpTunnel;

class Tunnelling : public std::enable_shared_from_this<Tunnelling> {
public:
    Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
               std::shared_ptr<log::Logger> logger);

    // Empty when the connection no longer exists.
    std::shared_ptr<TcpTunnel> createTcpTunnel();
    void removeTcpTunnel(std::shared_ptr<TcpTunnel> tunnel);
    std::shared_ptr<UdpTunnel> createUdpTunnel();
    void removeUdpTunnel(std::shared_ptr<UdpTunnel> tunnel);

    // Stops every tunnel of the connection, the TCP tunnels first; the sets
    // end empty.
    void stop();

    // The id of the connection's next fragmented UDP tunnel datagram, shared
    // by all its UDP tunnels and flows; never reset.
    uint64_t& nextDatagramId() { return nextDatagramId_; }

    std::size_t tcpTunnelCount() const { return tcpTunnels_.size(); }

private:
    boost::asio::io_context& io_;
    // Ordered by the handle's address.
    std::set<std::shared_ptr<TcpTunnel>> tcpTunnels_;
    std::set<std::shared_ptr<UdpTunnel>> udpTunnels_;
    std::weak_ptr<connection::Connection> connection_;
    std::shared_ptr<log::Logger> logger_;
    uint64_t nextDatagramId_ = 0;
};

} // namespace velto::tunnel
