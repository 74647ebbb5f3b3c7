#pragma once

#include "p2p_socket.hpp"

#include <connection/channel.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

namespace velto::rendezvous {

// A direct UDP path to one device endpoint through a client UDP socket.
class P2pChannel : public Channel {
public:
    P2pChannel(boost::asio::io_context& io, std::shared_ptr<P2pSocket> socket,
               boost::asio::ip::udp::endpoint endpoint);

    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override;
    int getType() override { return DIRECT; }
    std::string getName() override;
    boost::asio::ip::udp::endpoint getEndpoint() const { return endpoint_; }

private:
    std::shared_ptr<P2pSocket> socket_;
    boost::asio::ip::udp::endpoint endpoint_;
};

} // namespace velto::rendezvous
