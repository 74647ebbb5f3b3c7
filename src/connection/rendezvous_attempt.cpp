/*
 * Tries to move a relayed connection to a directly found channel. start asks the rendezvous object
 * for one through the given STUN server and hands a usable result to useChannel_.
 */
#include "rendezvous_attempt.hpp"

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

RendezvousAttempt::RendezvousAttempt(std::shared_ptr<log::Logger> logger,
                                     std::shared_ptr<rendezvous::Rendezvous> rendezvous,
                                     std::function<void(std::shared_ptr<Channel>)> useChannel)
    : logger_(std::move(logger)), rendezvous_(std::move(rendezvous)), useChannel_(std::move(useChannel))
{
}

void RendezvousAttempt::start(int activeChannelType, bool enabled, const StunServerInfo& stunServer)
{
    // Other channel types are left as they are, without a callback.
    if (activeChannelType != Channel::RELAY || !enabled) {
        return;
    }
    VELTO_LOG_TRACE(logger_, kModule, "starting rendezvous with stun server: {}:{}", stunServer.host,
                    stunServer.port);
    rendezvous_->asyncRendedezvous(stunServer.host, stunServer.port,
                                   [self = shared_from_this()](const boost::system::error_code& ec,
                                                               std::shared_ptr<Channel> channel) {
                                       // A failure is not reported: useChannel_ is not called, so
                                       // the active channel is not replaced.
                                       if (ec || !channel) {
                                           return;
                                       }
                                       self->useChannel_(std::move(channel));
                                   });
}

} // namespace velto::connection
