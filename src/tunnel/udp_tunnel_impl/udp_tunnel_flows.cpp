// The flows of a UDP tunnel: one per local sender, each on the datagram port
// that the device granted it, with its idle timeout and its reassemblies.

#include "udp_tunnel_drops.hpp"
#include "udp_tunnel_idle_clock.hpp"
#include "udp_tunnel_impl.hpp"

#include <connection/connection.hpp>
#include <tunnel/tunnelling.hpp>
#include <udp_tunnel/vm_udp_tunnel_codec.h>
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
constexpr uint16_t kTooManyRequests = 429;
// Keeps the later arithmetic within 64 bits: the longest IdleTimeout, 4294967295 s, is about
// 4.29e18 ns, and an int64_t holds about 9.22e18.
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

// False for a missing key, a value that is not an unsigned integer, or one above the limit; in the
// last case value has already been written.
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
    // A timeout of 0 is over at once, so a grant with IdleTimeout 0 is discarded as soon as it
    // arrives.
    return now - since >= static_cast<int64_t>(timeoutMs) * kNanosPerMs;
}

} // namespace

bool UdpTunnelImpl::idleExpired(const Flow& flow, int64_t idleNow)
{
    // Has a meaning for open flows only: flowCreated sets both the timeout and the first
    // lastActivity.
    return timedOut(flow.lastActivity, idleNow, flow.idleTimeoutMs);
}

void UdpTunnelImpl::handleLocalDatagram(const Endpoint& source, std::span<const uint8_t> datagram)
{
    auto it = flows_.find(source);
    if (it == flows_.end()) {
        createFlow(source, datagram);
        return;
    }
    // A pointer of its own, since expireFlow below erases the table entry that it points to.
    std::shared_ptr<Flow> flow = it->second;
    if (flow->state == Flow::CREATING) {
        if (!keepWhileCreating(*flow, datagram)) {
            drop(UdpTunnelDrops::PENDING_FULL);
        }
        return;
    }
    // A flow with waiting datagrams is not replaced here, as closing it would drop them.
    if (flow->pending.empty() && idleExpired(*flow, UdpTunnelIdleClock::now())) {
        // Its timer has not fired yet; the device may have forgotten the grant.
        expireFlow(flow);
        createFlow(source, datagram);
        return;
    }
    // Behind the flow's waiting datagrams, so that its order is kept.
    if (!flow->pending.empty() || !sendToDevice(flow, datagram)) {
        // The datagram is only a view, so keep copies it. It checks no limit itself; roomToRead
        // measures what piles up in queued flows.
        keep(*flow, datagram);
        queueFlow(flow);
    }
}

void UdpTunnelImpl::createFlow(const Endpoint& source, std::span<const uint8_t> datagram)
{
    if (flows_.size() >= kMaxFlows) {
        // Flows past their timeout go first; an open flow that is still in use gives way only if
        // that frees no place.
        pruneFlows();
        if (flows_.size() >= kMaxFlows && !replaceOwnFlow()) {
            drop(UdpTunnelDrops::FLOW_TABLE_FULL);
            return;
        }
    }
    auto connection = connection_.lock();
    if (!connection) {
        drop(UdpTunnelDrops::NO_FLOW);
        return;
    }
    auto flow = std::make_shared<Flow>(io_);
    flow->source = source;
    // Taken before the request leaves, so that the idle time counted here starts no later than the
    // device's.
    flow->requestedAt = UdpTunnelIdleClock::now();
    if (!keepWhileCreating(*flow, datagram)) {
        // The tunnel's room is used up by flows still being made.
        drop(UdpTunnelDrops::PENDING_FULL);
        return;
    }
    // Entered before the answer is there, so that the sender's next datagrams find a flow in state
    // CREATING and wait in it instead of asking for a second one.
    flows_[source] = flow;

    auto request = connection->createCoapRequest(kPost, kServicesPath + serviceId_ + "/flows");
    request->setPayload(kCbor, flowRequestPayload());
    auto self = shared_from_this();
    request->asyncExecute([self, flow](const boost::system::error_code& ec, const coap::CoapResponse& response) {
        self->flowCreated(flow, ec, response);
    });
    // Held weakly, as the lock in closeFlow shows: the callback owns the flow, and a flow that
    // owned its request would close a ring.
    flow->request = request;
}

// A new sender takes the place of the open flow idle the longest, as the
// device's table gives way; false when every flow is still being made.
bool UdpTunnelImpl::replaceOwnFlow()
{
    // A strong pointer, because closeFlow takes the flow out of the table.
    std::shared_ptr<Flow> oldest;
    for (auto& [source, flow] : flows_) {
        if (flow->state == Flow::OPEN && (!oldest || flow->lastActivity < oldest->lastActivity)) {
            oldest = flow;
        }
    }
    if (!oldest) {
        return false;
    }
    deleteFlow(oldest->datagramPort);
    closeFlow(oldest, "replaced by a new flow");
    return true;
}

// Nothing is written to the flow until the whole answer has passed the checks. A failed check
// closes the flow while it is still CREATING, so what it kept counts as FLOW_REFUSED and its place
// in the table is free: the sender's next datagram asks again.
void UdpTunnelImpl::flowCreated(const std::shared_ptr<Flow>& flow, const boost::system::error_code& ec,
                                const coap::CoapResponse& response)
{
    // Comes before the check of stopped_: the device has to be told of an unwanted grant even when
    // the tunnel has stopped meanwhile.
    if (flow->deleteWhenGranted) {
        deleteUnusedGrant(ec, response);
        return;
    }
    // closeFlow stops the request, and an answer that still comes for a closed flow is not to be
    // reported as a failure.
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
        warnRefusedFlow(*flow, response.getStatusCode());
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
    // Checked before decoding, so that the size bounds the parser's work as kCborDepth bounds the
    // nesting.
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
    // With an IdleTimeout of 30 s and an answer 31 s after the request, the device may have closed
    // the port already and granted it again.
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
    // The connection's datagrams hold this receiver, so strong pointers in it would keep the
    // tunnel and the flow alive for as long as it is registered. The locked target keeps the flow
    // alive through handleDatagram, even if that closes it.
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
        // The state is still CREATING, so closeFlow does not remove the receiver on this port,
        // which is not this flow's.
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
    // Before the draining, which may close the flow: closeFlow then cancels this timer, while one
    // started afterwards would run for a closed flow.
    startFlowTimer(flow);
    // What waited for the grant goes in arrival order, in turns with the
    // other flows' waiting datagrams.
    queueFlow(flow);
    drainBacklog();
}

// Gives back the port of a flow that was abandoned while its request was under way. Only the port
// is read, as the other fields are not needed for the deletion; an answer without a usable port
// leaves nothing to delete.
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
    // A receiver on the port means that a flow of this connection uses it now, and deleting it
    // would end that flow.
    if (connection && !connection->getDatagrams()->hasReceiver(port)) {
        deleteFlow(port);
    }
}

// Tells the device only and ignores its answer. The local side is untouched, so callers that are
// done with an open flow also call closeFlow.
void UdpTunnelImpl::deleteFlow(uint64_t datagramPort)
{
    auto connection = connection_.lock();
    if (!connection) {
        return;
    }
    auto request = connection->createCoapRequest(kDelete, kFlowsPath + std::to_string(datagramPort));
    request->asyncExecute([](const boost::system::error_code&, const coap::CoapResponse&) {});
}

// Open flows stay open and in the table here; only those still being made are taken out.
void UdpTunnelImpl::deleteFlowsOnDevice()
{
    auto connection = connection_.lock();
    if (!connection || !connection->isConnected()) {
        return;
    }
    // A copy, because the loop erases from flows_; the key passed to erase also belongs to the
    // copy and outlives the entry.
    auto flows = flows_;
    for (auto& [source, flow] : flows) {
        if (flow->state == Flow::OPEN) {
            deleteFlow(flow->datagramPort);
        } else if (flow->state == Flow::CREATING) {
            // Its grant, when it comes, is deleted at once.
            flow->deleteWhenGranted = true;
            // Taken out without closeFlow, which would stop the request and with it lose the port
            // to delete. Since it has left the table, dropKept has to give its bytes back to
            // keptBytes_ now.
            dropKept(*flow);
            flows_.erase(source);
        }
    }
}

void UdpTunnelImpl::handleDatagram(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> payload)
{
    if (stopped_ || flow->state != Flow::OPEN) {
        return;
    }
    // Only a datagram of exactly one byte is the notice. The device has already let the flow go,
    // so no deleteFlow is sent.
    if (payload.size() == 1 && payload[0] == VM_UDP_TUNNEL_TYPE_FLOW_GONE) {
        // The device closed it (idle, or replaced by a newer flow); the
        // sender's next datagram makes a new one.
        closeFlow(flow, "closed by the device");
        return;
    }
    // Set before the payload is looked at, so a single fragment counts as activity too.
    flow->lastActivity = UdpTunnelIdleClock::now();
    VELTO_LOG_TRACE(logger_, kModule, "Udp tunnel datagram received, port: {}, size: {}", flow->datagramPort,
                    payload.size());
    // The callback refers to this call's flow and must not be kept beyond it.
    flow->reassembler.handle(payload, nowMs(), [this, &flow](std::span<const uint8_t> datagram) {
        deliverToSource(*flow, datagram);
    });
    // The datagram may have begun a reassembly that ends before the timer is due: one due in 30 s
    // is moved up for a reassembly that ends in 2 s. A later deadline needs nothing, since
    // handleFlowTimer sets the timer again. The state is read anew because delivering runs other
    // code in between.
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
    if (!localQueue_) {
        return;
    }
    // Counts what the sender's socket refuses; runs on this thread while the
    // tunnel lives (the queue holds it for its flushes, and stop fails what
    // is left before it lets go). Small enough to need no allocation.
    auto refused = [this](const boost::system::error_code& ec) {
        // What the queue fails while the tunnel stops is not counted as a drop.
        if (ec && !stopped_) {
            VELTO_LOG_TRACE(logger_, kModule, "Dropped a udp packet to a local sender: {}", ec.message());
            drop(UdpTunnelDrops::LOCAL_SEND_REFUSED);
        }
    };
    if (!localQueue_->sendCopy(datagram, flow.source, std::move(refused), shared_from_this())) {
        // The local socket takes nothing and the room for what waits is used up.
        drop(UdpTunnelDrops::LOCAL_SEND_REFUSED);
    }
}

// False means only that no send slot was free: the datagram is untouched, and the caller has to
// keep it and try again. True means that it is done with, whether sent or dropped, and must not be
// sent again.
bool UdpTunnelImpl::sendToDevice(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> datagram)
{
    auto connection = connection_.lock();
    auto tunnelling = tunnelling_.lock();
    if (!connection || !tunnelling || !flow->sender) {
        drop(UdpTunnelDrops::CONNECTION_REFUSED);
        return true;
    }
    // The fragments of one datagram leave in one batch.
    util::UdpSendQueue::Together together;
    // Each try asks for a new id, also a repeated one after BUSY and one whose datagram goes
    // whole.
    switch (flow->sender->send(datagram, tunnelling->nextDatagramId())) {
        case UdpTunnelSender::Result::OK: flow->lastActivity = UdpTunnelIdleClock::now(); break;
        case UdpTunnelSender::Result::BUSY: return false;
        case UdpTunnelSender::Result::TOO_LARGE:
            warnTooLarge(*flow, datagram.size());
            drop(UdpTunnelDrops::TOO_LARGE);
            break;
        case UdpTunnelSender::Result::DROPPED: drop(UdpTunnelDrops::CONNECTION_REFUSED); break;
        case UdpTunnelSender::Result::CLOSE_CONNECTION:
            VELTO_LOG_INFO(logger_, kModule, "The datagramIds of the connection are used up, closing it");
            connection->asyncClose([](const boost::system::error_code&) {});
            break;
    }
    return true;
}

// Lets one report through per second and counts the rest. After one at 10.0 s, calls at 10.3 and
// 10.9 return false and leave suppressed at 2; a call at 11.0 is due again. A last equal to the
// clock's zero time means no report yet. The count is left for the caller to reset.
bool UdpTunnelImpl::Notice::due(SteadyTime now)
{
    if (last != SteadyTime{} && now - last < std::chrono::seconds(1)) {
        suppressed++;
        return false;
    }
    last = now;
    return true;
}

namespace {

// Reading the count also resets it, so this is called once per report: 2 gives " (2 more since the
// last report)", 0 gives nothing.
std::string andMore(uint64_t& suppressed)
{
    std::string text = suppressed == 0 ? "" : " (" + std::to_string(suppressed) + " more since the last report)";
    suppressed = 0;
    return text;
}

} // namespace

void UdpTunnelImpl::warnRefusedFlow(const Flow& flow, uint16_t status)
{
    // Has a Notice of its own, so that warnings about large datagrams do not hold this one back.
    if (!refusedFlows_.due(std::chrono::steady_clock::now())) {
        return;
    }
    std::string why = status == kTooManyRequests ? "too many flows" : "code " + std::to_string(status);
    VELTO_LOG_WARN(logger_, kModule,
                   "The device refused a UDP tunnel flow for the local sender {}: {}; its datagrams are dropped{}",
                   endpointToString(flow.source), why, andMore(refusedFlows_.suppressed));
}

void UdpTunnelImpl::warnTooLarge(const Flow& flow, std::size_t size)
{
    if (!tooLarge_.due(std::chrono::steady_clock::now())) {
        return;
    }
    VELTO_LOG_WARN(logger_, kModule,
                   "Dropped a datagram of {} bytes from the local sender {}: the UDP tunnel flow takes at most {} "
                   "bytes, the device's largest (tunnel_device --max-datagram-size raises it){}",
                   size, endpointToString(flow.source), flow.peerMaxDatagramSize, andMore(tooLarge_.suppressed));
}

// Counts at once but logs at most about once a second. A drop at 10.0 s is logged right away;
// those at 10.2 and 10.4 share one timer set for 11.0, which logs the new total. Without the timer
// the end of a burst would stay unlogged until another drop came.
void UdpTunnelImpl::drop(UdpTunnelDrops::Reason reason, uint64_t n)
{
    drops_.count(reason, n);
    if (dropNotice_.due(std::chrono::steady_clock::now())) {
        logDrops();
        return;
    }
    if (dropsLaterArmed_ || stopped_) {
        return;
    }
    if (!dropsLater_) {
        dropsLater_ = std::make_unique<boost::asio::steady_timer>(io_);
    }
    dropsLaterArmed_ = true;
    dropsLater_->expires_at(dropNotice_.last + std::chrono::seconds(1));
    dropsLater_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec) {
            return;
        }
        self->dropsLaterArmed_ = false;
        // The timer's report counts as one, so the next drop within a second waits in its turn.
        self->dropNotice_.last = std::chrono::steady_clock::now();
        self->logDrops();
    });
}

void UdpTunnelImpl::logDrops()
{
    uint64_t total = drops_.total();
    // Happens when a drop that was due logged everything just before the timer's handler ran.
    if (total == dropsLogged_) {
        return;
    }
    dropsLogged_ = total;
    // The line gives the full total, so the number held back is not needed.
    dropNotice_.suppressed = 0;
    VELTO_LOG_INFO(logger_, kModule, "Udp tunnel datagrams dropped so far: {} ({})", total, drops_.describe());
}

// Safe to repeat, as a closed flow returns at once. The argument must not be a reference to the
// table's own pointer, because erasing the entry would destroy it while it is still in use here.
void UdpTunnelImpl::closeFlow(const std::shared_ptr<Flow>& flow, const std::string& reason)
{
    if (flow->state == Flow::CLOSED) {
        return;
    }
    // Only an open flow has a receiver of its own; in any other state the port may be unset or
    // another flow's.
    if (flow->state == Flow::OPEN) {
        VELTO_LOG_INFO(logger_, kModule, "Udp tunnel flow closed, port: {}, reason: {}", flow->datagramPort, reason);
        if (auto connection = connection_.lock()) {
            connection->getDatagrams()->removeReceiver(flow->datagramPort);
        }
    }
    // Remembered because it decides below how the waiting datagrams are counted.
    const uint32_t was = flow->state;
    // Set before the sender and the request are stopped, so that a callback they cause finds the
    // flow closed and does nothing.
    flow->state = Flow::CLOSED;
    if (flow->sender) {
        flow->sender->stop();
    }
    if (auto request = flow->request.lock()) {
        request->stop();
    }
    flow->timer.cancel();
    auto it = flows_.find(flow->source);
    // Only its own entry: the same source may by now have a newer flow, which has to stay.
    if (it != flows_.end() && it->second == flow) {
        flows_.erase(it);
    }
    // What still waited has no flow to go on: refused with it, or left by it.
    const std::size_t waiting = dropKept(*flow);
    if (waiting != 0 && !stopped_) {
        drop(was == Flow::CREATING ? UdpTunnelDrops::FLOW_REFUSED : UdpTunnelDrops::NO_FLOW, waiting);
    }
    // The room it held is free again.
    resumeReading();
}

void UdpTunnelImpl::expireFlow(const std::shared_ptr<Flow>& flow)
{
    // The count here began before the device's, so the device may still hold the port.
    deleteFlow(flow->datagramPort);
    closeFlow(flow, "idle timeout");
}

void UdpTunnelImpl::pruneFlows()
{
    int64_t idleNow = UdpTunnelIdleClock::now();
    // Collected first, since expireFlow erases from flows_ and would invalidate the loop's
    // iterator.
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
    // The idle clock's readings are no steady_clock times, so only the time left is carried over:
    // 30 s with the last activity 12 s ago gives 18 s from now. A negative rest puts the deadline
    // in the past, and the timer fires at once.
    SteadyTime deadline = now + std::chrono::nanoseconds(idleLeft);
    int32_t expiry = 0;
    if (flow->reassembler.nextExpiry(expiry)) {
        deadline = std::min(deadline, reassemblyDeadline(now, elapsedMs(now), expiry));
    }
    // Kept for handleDatagram, which compares new reassemblies with it.
    flow->timerDeadline = deadline;
    // Setting a new time cancels the wait before it, whose handler then gets operation_aborted and
    // returns, so one wait at a time leads on.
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
    // A handler that was already queued when closeFlow cancelled the timer still arrives without
    // an error.
    if (stopped_ || flow->state != Flow::OPEN) {
        return;
    }
    flow->reassembler.expire(nowMs());
    // Traffic moves lastActivity but not the timer. With 30 s and a datagram at second 20, the
    // timer fires at 30, finds 10 s of idle time and is set again for second 50. The same path
    // serves a timer that was due for a reassembly only.
    if (idleExpired(*flow, UdpTunnelIdleClock::now())) {
        expireFlow(flow);
    } else {
        startFlowTimer(flow);
    }
}

} // namespace velto::tunnel
