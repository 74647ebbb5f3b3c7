#pragma once

#include "p2p_socket.hpp"

#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <span>

namespace velto::rendezvous {

// The client's NAT analysis over the context's UDP socket. Sends nothing until
// rendezvous asks for a test; replies that match no pending request are dropped.
class StunTest : public std::enable_shared_from_this<StunTest> {
public:
    static std::shared_ptr<StunTest> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                            std::shared_ptr<P2pSocket> socket);
    StunTest(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, std::shared_ptr<P2pSocket> socket);

    void handlePacket(std::span<const uint8_t> packet);
    void stop();

private:
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    std::shared_ptr<P2pSocket> socket_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace velto::rendezvous
