#pragma once
// The tunnels of one connection: keeps every tunnel handle it made until that
// handle is stopped, and stops them all when the connection stops. Holds the
// connection only weakly. Core thread only.

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <set>

namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class UdpTunnel;

class Tunnelling : public std::enable_shared_from_this<Tunnelling> {
public:
    Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
               std::shared_ptr<log::Logger> logger);

    // Empty when the connection is gone.
    std::shared_ptr<UdpTunnel> createUdpTunnel();
    void removeUdpTunnel(std::shared_ptr<UdpTunnel> tunnel);

    void stop();

    // The id of the connection's next fragmented UDP tunnel datagram, shared
    // by all its UDP tunnels and flows; never reset.
    uint64_t& nextDatagramId() { return nextDatagramId_; }

private:
    boost::asio::io_context& io_;
    std::weak_ptr<connection::Connection> connection_;
    std::shared_ptr<log::Logger> logger_;
    std::set<std::shared_ptr<UdpTunnel>> udpTunnels_;
    uint64_t nextDatagramId_ = 0;
    bool stopped_ = false;
};

} // namespace velto::tunnel
