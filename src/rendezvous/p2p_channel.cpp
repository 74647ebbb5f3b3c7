/*
 * Ties the shared socket to one remote endpoint: every send goes out through that socket to the
 * endpoint given at construction, so several channels can share one local port.
 */
#include "p2p_channel.hpp"

#include <fmt/format.h>

namespace velto::rendezvous {

P2pChannel::P2pChannel(boost::asio::io_context&, std::shared_ptr<P2pSocket> socket,
                       boost::asio::ip::udp::endpoint endpoint)
    : socket_(std::move(socket)), endpoint_(std::move(endpoint))
{
}

void P2pChannel::asyncSend(std::span<const uint8_t> data, SendHandler handler)
{
    socket_->asyncSendPacket(data, endpoint_, std::move(handler));
}

std::string P2pChannel::getName()
{
    return fmt::format(":{}->{}:{}", socket_->getLocalPort(), endpoint_.address().to_string(), endpoint_.port());
}

} // namespace velto::rendezvous
