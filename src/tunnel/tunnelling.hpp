#pragma once
// The tunnels of one connection. This build offers no tunnels, so there is
// nothing to make; the connection still owns and stops the object.

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>

namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class Tunnelling {
public:
    Tunnelling(boost::asio::io_context& io, std::weak_ptr<connection::Connection> connection,
               std::shared_ptr<log::Logger> logger);
    void stop();

private:
    std::weak_ptr<connection::Connection> connection_;
    std::shared_ptr<log::Logger> logger_;
    bool stopped_ = false;
};

} // namespace velto::tunnel
