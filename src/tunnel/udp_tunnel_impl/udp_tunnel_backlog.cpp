// What local senders sent that cannot go on yet, kept per sender so that one
// sender's wait holds up no other: a sender whose flow is being made waits
// for the grant alone, and the datagrams of open flows that find the
// connection's send slots taken wait in their flow and go in turns, one of
// each flow, as slots free up. The local socket is read on while any of what
// comes can be taken, and left to the kernel's buffer once an open flow's
// room or the tunnel's is used up.

#include "udp_tunnel_impl.hpp"

#include <connection/connection.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace velto::tunnel {

namespace {

bool full(const UdpTunnelImpl::Flow& flow)
{
    return flow.pending.size() >= UdpTunnelImpl::kMaxPending ||
           flow.pendingBytes >= UdpTunnelImpl::kMaxPendingBytes;
}

} // namespace

void UdpTunnelImpl::keep(Flow& flow, std::span<const uint8_t> datagram)
{
    flow.pending.emplace_back(datagram.begin(), datagram.end());
    flow.pendingBytes += datagram.size();
    keptBytes_ += datagram.size();
}

bool UdpTunnelImpl::keepWhileCreating(Flow& flow, std::span<const uint8_t> datagram)
{
    if (flow.pending.size() >= kMaxPending || flow.pendingBytes + datagram.size() > kMaxPendingBytes ||
        keptBytes_ + datagram.size() > kMaxKeptBytes) {
        return false;
    }
    keep(flow, datagram);
    return true;
}

std::size_t UdpTunnelImpl::dropKept(Flow& flow)
{
    std::size_t n = flow.pending.size();
    keptBytes_ -= flow.pendingBytes;
    flow.pending.clear();
    flow.pendingBytes = 0;
    if (flow.queued) {
        flow.queued = false;
        queuedFlows_.erase(std::find_if(queuedFlows_.begin(), queuedFlows_.end(),
                                        [&flow](const std::shared_ptr<Flow>& f) { return f.get() == &flow; }));
    }
    return n;
}

void UdpTunnelImpl::queueFlow(const std::shared_ptr<Flow>& flow)
{
    if (!flow->queued && !flow->pending.empty()) {
        flow->queued = true;
        queuedFlows_.push_back(flow);
    }
    waitForSendSlot();
}

void UdpTunnelImpl::drainBacklog()
{
    while (!queuedFlows_.empty() && !stopped_) {
        std::shared_ptr<Flow> flow = queuedFlows_.front();
        queuedFlows_.pop_front();
        flow->queued = false;
        // Taken out of the round first: sending may close the flow, and its
        // close drops what it still holds.
        std::vector<uint8_t> head = std::move(flow->pending.front());
        flow->pending.pop_front();
        flow->pendingBytes -= head.size();
        keptBytes_ -= head.size();
        if (!sendToDevice(flow, head)) {
            // No slot: first in line again, and first in the round.
            keptBytes_ += head.size();
            flow->pendingBytes += head.size();
            flow->pending.push_front(std::move(head));
            flow->queued = true;
            queuedFlows_.push_front(flow);
            waitForSendSlot();
            return;
        }
        if (!flow->pending.empty() && flow->state == Flow::OPEN) {
            flow->queued = true;
            queuedFlows_.push_back(flow);
        }
    }
    resumeReading();
}

// Runs once a send slot frees up, in a handler of its own rather than inside
// the completion that freed it.
void UdpTunnelImpl::waitForSendSlot()
{
    auto connection = connection_.lock();
    if (slotWaited_ || !connection) {
        return;
    }
    slotWaited_ = true;
    std::weak_ptr<UdpTunnelImpl> weak = weak_from_this();
    connection->getDatagrams()->addSendWaiter([weak]() {
        if (auto self = weak.lock()) {
            boost::asio::post(self->io_, [self]() {
                self->slotWaited_ = false;
                self->drainBacklog();
            });
        }
    });
}

// Flows being made never stop the reading: what they cannot keep is
// dropped. Open flows waiting for slots do, once one of them or all the
// tunnel's waiting datagrams together use up their room.
bool UdpTunnelImpl::roomToRead() const
{
    if (queuedFlows_.empty()) {
        return true;
    }
    return keptBytes_ < kMaxKeptBytes &&
           std::none_of(queuedFlows_.begin(), queuedFlows_.end(),
                        [](const std::shared_ptr<Flow>& flow) { return full(*flow); });
}

void UdpTunnelImpl::pauseReading()
{
    readPaused_ = true;
    waitForSendSlot();
}

void UdpTunnelImpl::resumeReading()
{
    if (!readPaused_ || stopped_ || !roomToRead()) {
        return;
    }
    readPaused_ = false;
    receiveBatch();
}

} // namespace velto::tunnel
