/*
 * Obtains a relay channel to one device in two stages: a load-balancer request for relay nodes,
 * then a connection to a node from the answer. One completion is handed along from step to step
 * and carries a relay only on success. A wrong-region report retires the current client and relay
 * and goes back to the first stage, within a fixed number of retries. Pending callbacks hold the
 * object strongly, and a stop reaches both current and retired clients.
 */
#include "relay_channel_candidate.hpp"

#include <client_relay/relay_error.hpp>
#include <util/common_error.hpp>

#include <mutex>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection";
// One retry means at most two load-balancer rounds for each candidate, as the counter is never
// reset.
constexpr int kMaxWrongRegionRetries = 1;

// Guards the hook, which all candidates in the process share.
std::mutex hookMutex;
RelayChannelCandidate::ClientLBHook clientLBHook;

} // namespace

RelayChannelCandidate::RelayChannelCandidate(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             ConnectionOptions options, context::PacketDispatcher* dispatcher,
                                             std::function<void()> onWaitingForAttach)
    : io_(io),
      logger_(std::move(logger)),
      options_(std::move(options)),
      dispatcher_(dispatcher),
      onWaitingForAttach_(std::move(onWaitingForAttach)),
      tracker_(logger_, "velto::connection::RelayChannelCandidate")
{
}

void RelayChannelCandidate::setClientLBHook(ClientLBHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    clientLBHook = std::move(hook);
}

void RelayChannelCandidate::asyncCreateChannel(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "connecting to {}.{}", options_.productId, options_.deviceId);
    clientLBCommunication([completion = std::move(completion)](const boost::system::error_code& ec,
                                                               std::shared_ptr<ClientRelay> relay,
                                                               std::optional<StunServerInfo> stunServer) {
        std::vector<std::shared_ptr<ClientRelay>> channels;
        // The caller takes a list, so one relay becomes a list of one and an error gives an empty
        // list.
        if (!ec && relay) {
            channels.push_back(std::move(relay));
        }
        completion(ec, std::move(channels), std::move(stunServer));
    });
}

void RelayChannelCandidate::clientLBCommunication(RelayCompletion completion)
{
    ClientLBOptions lbOptions;
    lbOptions.productId = options_.productId;
    lbOptions.deviceId = options_.deviceId;
    lbOptions.serverKey = options_.serverKey;
    lbOptions.serverJwt = options_.serverJwtToken;
    lbOptions.serverConnectToken = options_.serverConnectToken;
    if (options_.clientFingerprint) {
        lbOptions.clientFingerprint = *options_.clientFingerprint;
    }
    lbOptions.connectionId = options_.connectionId;
    lbOptions.ignoreNotAttached = options_.ignoreDeviceNotAttached;

    // A wrong-region retry comes through here again and gets a fresh client, since the previous
    // one has been retired by then.
    loadBalancer_ = std::make_shared<ClientLB>(io_, logger_, lbOptions);
    loadBalancer_->setBaseUrl(options_.serverUrl);
    loadBalancer_->setRedirectCount(0);
    {
        // The hook runs with the mutex held, so it must not call setClientLBHook: std::mutex is
        // not recursive and the thread would lock it twice.
        std::lock_guard<std::mutex> lock(hookMutex);
        if (clientLBHook) {
            clientLBHook(*loadBalancer_);
        }
    }
    loadBalancer_->asyncGetRelayNode([self = shared_from_this(), completion = std::move(completion)](
                                         const boost::system::error_code& ec, RelayNodes nodes) {
        if (ec) {
            completion(ec, nullptr, std::nullopt);
            return;
        }
        VELTO_LOG_TRACE(self->logger_, kModule, "got answer from client lb relays: {}", nodes.relays.size());
        self->relayServerConnect(nodes, completion);
    });
}

void RelayChannelCandidate::relayServerConnect(const RelayNodes& nodes, RelayCompletion completion)
{
    // A stop can come while the answer is on its way. Without this check a relay would be created
    // after stop had gone through the existing ones.
    if (stopped_) {
        VELTO_LOG_TRACE(logger_, kModule, "relay channel stopped with ready http response");
        completion(CommonError::operation_canceled, nullptr, std::nullopt);
        return;
    }
    if (nodes.relays.empty()) {
        VELTO_LOG_ERROR(logger_, kModule, "No relay nodes in the response");
        completion(CommonError::bad_response, nullptr, std::nullopt);
        return;
    }
    // Only the first node is tried, even when it fails.
    const RelayServerInfo& node = nodes.relays.front();
    ClientRelayOptions relayOptions;
    relayOptions.connectionId = options_.connectionId;
    relayOptions.host = node.host;
    relayOptions.port = node.port;
    relayOptions.relayFingerprints = nodes.relayFingerprints;
    relayOptions.certificate = options_.certificate;
    relayOptions.privateKey = options_.privateKey;
    relayOptions.relayToken = nodes.relayToken;
    relayOptions.productId = options_.productId;
    relayOptions.deviceId = options_.deviceId;
    relayOptions.ignoreDeviceNotAttached = options_.ignoreDeviceNotAttached;
    relayOptions.onWaitingForAttach = onWaitingForAttach_;
    relayOptions.keepAlive = nodes.keepAlive;

    // Held in a member so that stop can reach the relay while it is still connecting.
    relay_ = std::make_shared<ClientRelay>(io_, logger_, std::move(relayOptions), dispatcher_);
    // The handler takes its own copy of nodes, because the reference may be gone by the time the
    // STUN server is needed.
    relay_->asyncConnect([self = shared_from_this(), completion = std::move(completion),
                          nodes](const boost::system::error_code& ec) {
        self->handleRelayConnect(ec, nodes, completion);
    });
}

void RelayChannelCandidate::handleRelayConnect(const boost::system::error_code& ec, const RelayNodes& nodes,
                                               RelayCompletion completion)
{
    if (ec == make_error_code(RelayError::device_not_in_current_region)) {
        // The relay is reporting through its own completion at this moment, so it is set aside
        // rather than released. Both retired objects also stay within reach of stop.
        retiredRelays_.push_back(std::move(relay_));
        relay_ = nullptr;
        retiredLoadBalancers_.push_back(std::move(loadBalancer_));
        loadBalancer_ = nullptr;
        // A stop takes precedence over a retry. Otherwise the first report finds 0 < 1 and starts
        // a new round with the counter at 1; a second report finds 1 < 1 false and passes the
        // region error on.
        if (stopped_) {
            completion(CommonError::operation_canceled, nullptr, std::nullopt);
        } else if (wrongRegionRetries_ < kMaxWrongRegionRetries) {
            ++wrongRegionRetries_;
            VELTO_LOG_TRACE(logger_, kModule, "device in wrong region, restarting LB request (attempt {}/{})",
                            wrongRegionRetries_, kMaxWrongRegionRetries);
            clientLBCommunication(std::move(completion));
        } else {
            VELTO_LOG_ERROR(logger_, kModule, "device reports wrong region after {} retries, giving up",
                            wrongRegionRetries_);
            completion(RelayError::device_not_in_current_region, nullptr, std::nullopt);
        }
        return;
    }
    // Other errors are final. relay_ stays set here, so a later stop still reaches the failed
    // relay.
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "could not connect to client_relay {}", ec.message());
        completion(ec, nullptr, std::nullopt);
        return;
    }
    // The caller shares the relay with this object, so a later stop on the candidate also stops
    // the channel it handed out.
    completion(ec, relay_, nodes.stunServer);
}

void RelayChannelCandidate::stop()
{
    // Set before the clients are stopped, so a callback that runs during or after these calls
    // starts no new request or relay.
    stopped_ = true;
    if (loadBalancer_) {
        loadBalancer_->stop();
    }
    if (relay_) {
        relay_->stop();
    }
    for (auto& relay : retiredRelays_) {
        relay->stop();
    }
    for (auto& loadBalancer : retiredLoadBalancers_) {
        loadBalancer->stop();
    }
}

} // namespace velto::connection
