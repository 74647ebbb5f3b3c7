#pragma once
// The local attempt of a connect: asks mDNS for the device and makes a direct
// channel for every address of the first matching answer, on each of the
// client's UDP sockets. It finishes with that answer, at the mDNS timeout, or
// at once when local connect is off or the device ids are missing.

#include "attempt_owner.hpp"
#include "connection_options.hpp"

#include <mdns_cpp/velto_mdns.hpp>
#include <rendezvous/p2p_socket.hpp>
#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace velto::context {
class Context;
}

namespace velto::connection {

class LocalAttempt : public std::enable_shared_from_this<LocalAttempt> {
public:
    LocalAttempt(boost::asio::io_context& io, context::Context& context, std::shared_ptr<log::Logger> logger,
                 AttemptOwner owner);

    void start(const ConnectionOptions& options);
    void stop();

    // True before start and once the attempt is over.
    bool finished() const { return finished_; }
    const boost::system::error_code& error() const { return error_; }

private:
    void startQuery();
    void waitForResult();
    bool handleResult(const mdns::VeltoMdnsServiceItem& item);
    void addChannel(const std::shared_ptr<rendezvous::P2pSocket>& socket,
                    const boost::asio::ip::udp::endpoint& endpoint);
    void finish();

    boost::asio::io_context& io_;
    context::Context& context_;
    std::shared_ptr<log::Logger> logger_;
    AttemptOwner owner_;
    ConnectionOptions options_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<mdns::VeltoMdnsQuery> query_;
    boost::system::error_code error_;
    bool finished_ = true;
    bool stopped_ = false;
};

} // namespace velto::connection
