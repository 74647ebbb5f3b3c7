#pragma once
// The remote attempt of a connect: asks the load balancer for relay nodes,
// connects one relay channel to the first node of the answer and hands it,
// with the load balancer's STUN server, to the connection. When the relay
// reports the device attached in another region, it asks the load balancer
// once more; it never retries for any other reason.

#include "connection_options.hpp"

#include <client_relay/client_lb.hpp>
#include <client_relay/client_relay.hpp>
#include <context/dispatchers.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velto::connection {

class RelayChannelCandidate : public std::enable_shared_from_this<RelayChannelCandidate> {
public:
    using Completion = std::function<void(const boost::system::error_code&, std::vector<std::shared_ptr<ClientRelay>>,
                                          std::optional<StunServerInfo>)>;
    // Sees every load-balancer client before its request starts; a test
    // program uses it to trust the root of its own load balancer.
    using ClientLBHook = std::function<void(ClientLB&)>;

    RelayChannelCandidate(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, ConnectionOptions options,
                          context::PacketDispatcher* dispatcher, std::function<void()> onWaitingForAttach);

    // Completes once, never inside the call: with one relay channel on
    // success, with none otherwise.
    void asyncCreateChannel(Completion completion);
    void stop();

    static void setClientLBHook(ClientLBHook hook);

private:
    using RelayCompletion = std::function<void(const boost::system::error_code&, std::shared_ptr<ClientRelay>,
                                               std::optional<StunServerInfo>)>;

    void clientLBCommunication(RelayCompletion completion);
    void relayServerConnect(const RelayNodes& nodes, RelayCompletion completion);
    void handleRelayConnect(const boost::system::error_code& ec, const RelayNodes& nodes, RelayCompletion completion);

    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    ConnectionOptions options_;
    context::PacketDispatcher* dispatcher_;
    std::shared_ptr<ClientLB> loadBalancer_;
    std::shared_ptr<ClientRelay> relay_;
    std::vector<std::shared_ptr<ClientLB>> retiredLoadBalancers_;
    std::vector<std::shared_ptr<ClientRelay>> retiredRelays_;
    std::function<void()> onWaitingForAttach_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
    int wrongRegionRetries_ = 0;
};

} // namespace velto::connection
