// The flows of a UDP tunnel: one per local sender, each on the datagram port
// that the device granted it, with its idle timeout and its reassemblies.

#include "udp_tunnel_idle_clock.hpp"
#include "udp_tunnel_impl.hpp"

#include <connection/connection.hpp>
#include <tunnel/tunnelling.hpp>
#include <util/cbor.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace velto::tunnel {

namespace {

constexpr const char* kFlowsPath = "/experimental/udp-tunnels/flows/";
constexpr int kPost = 2;
constexpr int kDelete = 4;
constexpr uint16_t kCreated = 201;
constexpr uint64_t kMaxGrantValue = std::numeric_limits<uint32_t>::max();
constexpr int64_t kNanosPerMs = 1000000;

// {"MaxDatagramSize": 65507}: the largest datagram the client takes on a flow.
const std::vector<uint8_t>& flowRequestPayload()
{
    static const std::vector<uint8_t> payload =
        nlohmann::json::to_cbor(nlohmann::json{{"MaxDatagramSize", UdpTunnelImpl::kMaxLocalDatagram}});
    return payload;
}

struct Grant {
    uint64_t datagramPort = 0;
    uint64_t maxDatagramSize = 0;
    uint64_t idleTimeout = 0;
};

bool grantField(const nlohmann::json& map, const char* key, uint64_t& value)
{
    auto it = map.find(key);
    if (it == map.end() || !it->is_number_unsigned()) {
        return false;
    }
    value = it->get<uint64_t>();
    return value <= kMaxGrantValue;
}

bool decodeGrantMap(std::span<const uint8_t> payload, nlohmann::json& map)
{
    return util::decodeCbor(payload, UdpTunnelImpl::kCborDepth, map) && map.is_object();
}

bool grantPort(const nlohmann::json& map, uint64_t& port)
{
    return grantField(map, "DatagramPort", port) && port >= UdpTunnelImpl::kMinDatagramPort;
}

// At least timeoutMs milliseconds of the idle clock from since to now.
bool timedOut(int64_t since, int64_t now, uint64_t timeoutMs)
{
    return now - since >= static_cast<int64_t>(timeoutMs) * kNanosPerMs;
}

} // namespace

bool UdpTunnelImpl::idleExpired(const Flow& flow, int64_t idleNow)
{
    return timedOut(flow.lastActivity, idleNow, flow.idleTimeoutMs);
}

void UdpTunnelImpl::handleLocalDatagram(const Endpoint& source, std::span<const uint8_t> datagram)
{
    auto it = flows_.find(source);
    if (it == flows_.end()) {
        createFlow(source, datagram);
        return;
    }
    std::shared_ptr<Flow> flow = it->second;
    if (flow->state == Flow::CREATING) {
        if (flow->pending.size() < kMaxPending) {
            flow->pending.emplace_back(datagram.begin(), datagram.end());
        }
        return;
    }
    if (idleExpired(*flow, UdpTunnelIdleClock::now())) {
        // Its timer has not fired yet; the device may have forgotten the grant.
        expireFlow(flow);
        createFlow(source, datagram);
        return;
    }
    sendToDevice(flow, datagram);
}

void UdpTunnelImpl::createFlow(const Endpoint& source, std::span<const uint8_t> datagram)
{
    if (flows_.size() >= kMaxFlows) {
        pruneFlows();
        if (flows_.size() >= kMaxFlows) {
            return;
        }
    }
    auto connection = connection_.lock();
    if (!connection) {
        return;
    }
    auto flow = std::make_shared<Flow>(io_);
    flow->source = source;
    flow->requestedAt = UdpTunnelIdleClock::now();
    flow->pending.emplace_back(datagram.begin(), datagram.end());
    flows_[source] = flow;

    auto request = connection->createCoapRequest(kPost, kServicesPath + serviceId_ + "/flows");
    request->setPayload(kCbor, flowRequestPayload());
    auto self = shared_from_this();
    request->asyncExecute([self, flow](const boost::system::error_code& ec, const coap::CoapResponse& response) {
        self->flowCreated(flow, ec, response);
    });
    flow->request = request;
}

void UdpTunnelImpl::flowCreated(const std::shared_ptr<Flow>& flow, const boost::system::error_code& ec,
                                const coap::CoapResponse& response)
{
    if (flow->deleteWhenGranted) {
        deleteUnusedGrant(ec, response);
        return;
    }
    if (stopped_ || flow->state != Flow::CREATING) {
        return;
    }
    if (ec) {
        VELTO_LOG_ERROR(logger_, kModule, "Creating a udp tunnel flow failed: {}", ec.message());
        closeFlow(flow, "creation failed");
        return;
    }
    if (response.getStatusCode() != kCreated) {
        VELTO_LOG_INFO(logger_, kModule, "Creating a udp tunnel flow failed with code {}", response.getStatusCode());
        closeFlow(flow, "creation failed");
        return;
    }
    if (response.getContentFormat() != kCbor) {
        VELTO_LOG_ERROR(logger_, kModule, "The udp tunnel flow response is not cbor, content format {}",
                        response.getContentFormat());
        closeFlow(flow, "bad response");
        return;
    }
    const auto& payload = response.getPayload();
    if (payload.size() > kMaxGrantSize) {
        VELTO_LOG_ERROR(logger_, kModule, "The udp tunnel flow response is too large, {} bytes", payload.size());
        closeFlow(flow, "bad response");
        return;
    }
    nlohmann::json map;
    if (!util::decodeCbor(payload, kCborDepth, map)) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot parse the udp tunnel flow response as cbor");
        closeFlow(flow, "bad response");
        return;
    }
    Grant grant;
    if (!map.is_object() || !grantPort(map, grant.datagramPort) ||
        !grantField(map, "MaxDatagramSize", grant.maxDatagramSize) ||
        !grantField(map, "IdleTimeout", grant.idleTimeout)) {
        VELTO_LOG_ERROR(logger_, kModule, "Invalid udp tunnel flow response");
        closeFlow(flow, "bad response");
        return;
    }
    auto connection = connection_.lock();
    if (!connection) {
        closeFlow(flow, "the connection is gone");
        return;
    }
    flow->datagramPort = grant.datagramPort;
    flow->peerMaxDatagramSize = grant.maxDatagramSize;
    flow->idleTimeoutMs = grant.idleTimeout * 1000;
    auto datagrams = connection->getDatagrams();
    if (timedOut(flow->requestedAt, UdpTunnelIdleClock::now(), flow->idleTimeoutMs)) {
        VELTO_LOG_INFO(logger_, kModule, "Udp tunnel flow port {} arrived after its IdleTimeout, discarding it",
                       flow->datagramPort);
        // A port with a receiver belongs to another flow of this connection.
        if (!datagrams->hasReceiver(flow->datagramPort)) {
            deleteFlow(flow->datagramPort);
        }
        closeFlow(flow, "the grant may have expired");
        return;
    }
    std::weak_ptr<UdpTunnelImpl> weakSelf = weak_from_this();
    std::weak_ptr<Flow> weakFlow = flow;
    auto listened = datagrams->setReceiver(flow->datagramPort, [weakSelf, weakFlow](std::span<const uint8_t> data) {
        auto self = weakSelf.lock();
        auto target = weakFlow.lock();
        if (self && target) {
            self->handleDatagram(target, data);
        }
    });
    if (listened) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot listen on datagram port {}: {}", flow->datagramPort,
                        listened.message());
        closeFlow(flow, "datagram port in use");
        return;
    }
    flow->sender = std::make_shared<UdpTunnelSender>(datagrams, flow->datagramPort, flow->peerMaxDatagramSize,
                                                     fragmentThreshold_);
    flow->state = Flow::OPEN;
    // The idle time counts from the request, as the device's does.
    flow->lastActivity = flow->requestedAt;
    VELTO_LOG_INFO(logger_, kModule, "Udp tunnel flow opened, port: {}, source: {}", flow->datagramPort,
                   endpointToString(flow->source));
    auto pending = std::move(flow->pending);
    flow->pending.clear();
    for (auto& datagram : pending) {
        if (flow->state != Flow::OPEN) {
            break;
        }
        sendToDevice(flow, datagram);
    }
    if (flow->state == Flow::OPEN) {
        startFlowTimer(flow);
    }
}

void UdpTunnelImpl::deleteUnusedGrant(const boost::system::error_code& ec, const coap::CoapResponse& response)
{
    if (ec || response.getStatusCode() != kCreated || response.getContentFormat() != kCbor ||
        response.getPayload().size() > kMaxGrantSize) {
        return;
    }
    nlohmann::json map;
    uint64_t port = 0;
    if (!decodeGrantMap(response.getPayload(), map) || !grantPort(map, port)) {
        return;
    }
    auto connection = connection_.lock();
    if (connection && !connection->getDatagrams()->hasReceiver(port)) {
        deleteFlow(port);
    }
}

void UdpTunnelImpl::deleteFlow(uint64_t datagramPort)
{
    auto connection = connection_.lock();
    if (!connection) {
        return;
    }
    auto request = connection->createCoapRequest(kDelete, kFlowsPath + std::to_string(datagramPort));
    request->asyncExecute([](const boost::system::error_code&, const coap::CoapResponse&) {});
}

void UdpTunnelImpl::deleteFlowsOnDevice()
{
    auto connection = connection_.lock();
    if (!connection || !connection->isConnected()) {
        return;
    }
    auto flows = flows_;
    for (auto& [source, flow] : flows) {
        if (flow->state == Flow::OPEN) {
            deleteFlow(flow->datagramPort);
        } else if (flow->state == Flow::CREATING) {
            // Its grant, when it comes, is deleted at once.
            flow->deleteWhenGranted = true;
            flow->pending.clear();
            flows_.erase(source);
        }
    }
}

void UdpTunnelImpl::handleDatagram(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> payload)
{
    if (stopped_ || flow->state != Flow::OPEN) {
        return;
    }
    flow->lastActivity = UdpTunnelIdleClock::now();
    VELTO_LOG_TRACE(logger_, kModule, "Udp tunnel datagram received, port: {}, size: {}", flow->datagramPort,
                    payload.size());
    flow->reassembler.handle(payload, nowMs(), [this, &flow](std::span<const uint8_t> datagram) {
        deliverToSource(*flow, datagram);
    });
    int32_t expiry = 0;
    if (flow->state == Flow::OPEN && flow->reassembler.nextExpiry(expiry)) {
        auto now = std::chrono::steady_clock::now();
        if (reassemblyDeadline(now, elapsedMs(now), expiry) < flow->timerDeadline) {
            startFlowTimer(flow);
        }
    }
}

void UdpTunnelImpl::deliverToSource(const Flow& flow, std::span<const uint8_t> datagram)
{
    if (!socket_) {
        return;
    }
    if (localArena_.size() + datagram.size() > localArena_.capacity()) {
        flushLocal();
    }
    std::size_t offset = localArena_.size();
    localArena_.insert(localArena_.end(), datagram.begin(), datagram.end());
    localSender_.queue(std::span<const uint8_t>(localArena_.data() + offset, datagram.size()), flow.source, nullptr);
    if (!localFlushPosted_) {
        localFlushPosted_ = true;
        boost::asio::post(io_, [self = shared_from_this()]() {
            self->localFlushPosted_ = false;
            self->flushLocal();
        });
    }
}

void UdpTunnelImpl::flushLocal()
{
    int fd = socket_ && socket_->is_open() ? socket_->native_handle() : -1;
    // Non-blocking: a local reader that does not keep up loses datagrams.
    if (localSender_.flush(fd) == util::UdpBatchSender::Flush::WOULD_BLOCK) {
        VELTO_LOG_TRACE(logger_, kModule, "Dropped udp packets to local senders: their receive buffers are full");
        localSender_.fail(boost::asio::error::would_block);
    }
    localArena_.clear();
}

void UdpTunnelImpl::sendToDevice(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> datagram)
{
    auto connection = connection_.lock();
    auto tunnelling = tunnelling_.lock();
    if (!connection || !tunnelling || !flow->sender) {
        return;
    }
    switch (flow->sender->send(datagram, tunnelling->nextDatagramId())) {
        case UdpTunnelSender::Result::OK: flow->lastActivity = UdpTunnelIdleClock::now(); break;
        case UdpTunnelSender::Result::DROPPED: break;
        case UdpTunnelSender::Result::CLOSE_CONNECTION:
            VELTO_LOG_INFO(logger_, kModule, "The datagramIds of the connection are used up, closing it");
            connection->asyncClose([](const boost::system::error_code&) {});
            break;
    }
}

void UdpTunnelImpl::closeFlow(const std::shared_ptr<Flow>& flow, const std::string& reason)
{
    if (flow->state == Flow::CLOSED) {
        return;
    }
    if (flow->state == Flow::OPEN) {
        VELTO_LOG_INFO(logger_, kModule, "Udp tunnel flow closed, port: {}, reason: {}", flow->datagramPort, reason);
        if (auto connection = connection_.lock()) {
            connection->getDatagrams()->removeReceiver(flow->datagramPort);
        }
    }
    flow->state = Flow::CLOSED;
    if (flow->sender) {
        flow->sender->stop();
    }
    if (auto request = flow->request.lock()) {
        request->stop();
    }
    flow->timer.cancel();
    flow->pending.clear();
    auto it = flows_.find(flow->source);
    if (it != flows_.end() && it->second == flow) {
        flows_.erase(it);
    }
}

void UdpTunnelImpl::expireFlow(const std::shared_ptr<Flow>& flow)
{
    deleteFlow(flow->datagramPort);
    closeFlow(flow, "idle timeout");
}

void UdpTunnelImpl::pruneFlows()
{
    int64_t idleNow = UdpTunnelIdleClock::now();
    std::vector<std::shared_ptr<Flow>> expired;
    for (auto& [source, flow] : flows_) {
        if (flow->state == Flow::OPEN && idleExpired(*flow, idleNow)) {
            expired.push_back(flow);
        }
    }
    for (auto& flow : expired) {
        expireFlow(flow);
    }
}

void UdpTunnelImpl::startFlowTimer(const std::shared_ptr<Flow>& flow)
{
    auto now = std::chrono::steady_clock::now();
    // Differences only: a timeout of 2^32 - 1 seconds is near the range of the count.
    int64_t idleLeft = static_cast<int64_t>(flow->idleTimeoutMs) * kNanosPerMs -
                       (UdpTunnelIdleClock::now() - flow->lastActivity);
    SteadyTime deadline = now + std::chrono::nanoseconds(idleLeft);
    int32_t expiry = 0;
    if (flow->reassembler.nextExpiry(expiry)) {
        deadline = std::min(deadline, reassemblyDeadline(now, elapsedMs(now), expiry));
    }
    flow->timerDeadline = deadline;
    flow->timer.expires_at(deadline);
    std::weak_ptr<UdpTunnelImpl> weakSelf = weak_from_this();
    std::weak_ptr<Flow> weakFlow = flow;
    flow->timer.async_wait([weakSelf, weakFlow](const boost::system::error_code& ec) {
        auto self = weakSelf.lock();
        auto target = weakFlow.lock();
        if (ec != boost::asio::error::operation_aborted && self && target) {
            self->handleFlowTimer(target);
        }
    });
}

void UdpTunnelImpl::handleFlowTimer(const std::shared_ptr<Flow>& flow)
{
    if (stopped_ || flow->state != Flow::OPEN) {
        return;
    }
    flow->reassembler.expire(nowMs());
    if (idleExpired(*flow, UdpTunnelIdleClock::now())) {
        expireFlow(flow);
    } else {
        startFlowTimer(flow);
    }
}

} // namespace velto::tunnel
