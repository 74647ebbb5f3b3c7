#pragma once
// The peer-to-peer upgrade of one relayed connection. This build has no
// rendezvous: nothing is ever sent, and an upgrade that is asked for ends at
// once with CommonError::not_implemented.

#include "p2p_socket.hpp"

#include <connection/channel.hpp>
#include <coap_cpp/coap_client.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velto::context {
class Context;
}

namespace velto::rendezvous {

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
public:
    using Completion = std::function<void(const boost::system::error_code&, std::shared_ptr<Channel>)>;

    Rendezvous(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<coap::CoapClient> coapClient, std::shared_ptr<P2pSocket> socket,
               context::Context& context, const util::RandomId& connectionId);

    // Control packets of types 2 and 3; without an upgrade running they are dropped.
    void handlePacket(std::span<const uint8_t> packet, std::shared_ptr<Channel> channel);
    // Completes once, never inside the call.
    void asyncRendedezvous(const std::string& stunHost, uint16_t stunPort, Completion completion);
    void stop();

private:
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace velto::rendezvous
