#pragma once
// The peer-to-peer upgrade of a relayed connection, started once the
// connection is up: rendezvous through the STUN server finds a direct path,
// which becomes the link's active channel. When none is found the connection
// stays on its relay channel.

#include "relay_channel_candidate.hpp"

#include <connection/channel.hpp>
#include <rendezvous/rendezvous.hpp>
#include <util/logger.hpp>

#include <functional>
#include <memory>

namespace velto::connection {

class RendezvousAttempt : public std::enable_shared_from_this<RendezvousAttempt> {
public:
    // `useChannel` gives the found channel an id and makes it the link's active channel.
    RendezvousAttempt(std::shared_ptr<log::Logger> logger, std::shared_ptr<rendezvous::Rendezvous> rendezvous,
                      std::function<void(std::shared_ptr<Channel>)> useChannel);

    // Only a connection whose active channel is a relay, and with rendezvous on, is upgraded.
    void start(int activeChannelType, bool enabled, const StunServerInfo& stunServer);

private:
    std::shared_ptr<log::Logger> logger_;
    std::shared_ptr<rendezvous::Rendezvous> rendezvous_;
    std::function<void(std::shared_ptr<Channel>)> useChannel_;
};

} // namespace velto::connection
