#pragma once
// The remote attempt of a connect: relay channels to the device through the
// cloud service, asked of the relay channel candidate.

#include "attempt_owner.hpp"
#include <client_relay/client_relay.hpp>
#include "connection_options.hpp"
#include "relay_channel_candidate.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velto::context {
class Context;
}

namespace velto::connection {

class RemoteAttempt : public std::enable_shared_from_this<RemoteAttempt> {
public:
    static constexpr const char* kDefaultServerDomain = ".clients.velto.net";
    static constexpr const char* kDefaultStunHost = "stun.velto.net";

    RemoteAttempt(boost::asio::io_context& io, context::Context& context, std::shared_ptr<log::Logger> logger,
                  AttemptOwner owner, std::function<void()> waitingForAttach);

    // Without a server URL the default one, made from the product id, is
    // written into the options.
    void start(ConnectionOptions& options);
    // Closes the relay channels (close notify to each relay node).
    void closeChannels();
    void stop();

    // True before start and once the attempt is over.
    bool finished() const { return finished_; }
    const boost::system::error_code& error() const { return error_; }
    // The STUN server the cloud service named, or the default one.
    const StunServerInfo& stunServer() const { return stunServer_; }

private:
    void addRelayChannels(const boost::system::error_code& ec, std::vector<std::shared_ptr<ClientRelay>> channels,
                          std::optional<StunServerInfo> stunServer);
    void finish();

    boost::asio::io_context& io_;
    context::Context& context_;
    std::shared_ptr<log::Logger> logger_;
    AttemptOwner owner_;
    std::function<void()> waitingForAttach_;
    std::shared_ptr<RelayChannelCandidate> candidate_;
    std::vector<std::shared_ptr<ClientRelay>> relayChannels_;
    StunServerInfo stunServer_{kDefaultStunHost, 3478};
    boost::system::error_code error_;
    bool finished_ = true;
};

} // namespace velto::connection
