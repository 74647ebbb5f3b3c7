/*
 * Sends one flow's payloads, whole or as fragments, through a connection it holds only weakly. A
 * fragmented payload is sent from the caller's memory if enough slots are free; otherwise it is
 * copied first, and a send waiter resumes the loop where it stopped. The split, the next fragment
 * index and the waiting flag carry that progress between calls, and while the flag is set further
 * payloads are refused with BUSY.
 */
#include "udp_tunnel_sender.hpp"

namespace velto::tunnel {

// The size limit is one byte above the threshold: 1024 gives 1025, which is also the size of
// work_.
UdpTunnelSender::UdpTunnelSender(std::shared_ptr<connection::Datagrams> datagrams, uint64_t datagramPort,
                                 uint64_t peerMaxDatagramSize, uint64_t fragmentThreshold)
    : datagrams_(datagrams),
      datagramPort_(datagramPort),
      peerMaxDatagramSize_(peerMaxDatagramSize),
      maxDatagramPayload_(fragmentThreshold + 1),
      work_(maxDatagramPayload_, 0)
{
}

UdpTunnelSender::~UdpTunnelSender()
{
    stop();
}

UdpTunnelSender::Result UdpTunnelSender::send(std::span<const uint8_t> payload, uint64_t& nextDatagramId)
{
    auto datagrams = datagrams_.lock();
    if (stopped_ || !datagrams) {
        return Result::DROPPED;
    }
    UdpTunnelCodec::Split split;
    const auto how = UdpTunnelCodec::split(split, payload, maxDatagramPayload_, peerMaxDatagramSize_, nextDatagramId);
    if (how == UdpTunnelCodec::SplitResult::DROP) {
        if (payload.size() > peerMaxDatagramSize_) {
            return Result::TOO_LARGE;
        }
        // The size fits and ids remain, so the split failed for another reason and only this
        // payload is lost. Past the last id, the connection has to close.
        if (nextDatagramId <= UdpTunnelCodec::MAX_DATAGRAM_ID) {
            return Result::DROPPED;
        }
        return Result::CLOSE_CONNECTION;
    }
    // Whole or fragmented, behind a waiting fragmented datagram, so that
    // order is kept.
    if (waiting_ || datagrams->freeSendSlots() == 0) {
        return Result::BUSY;
    }
    if (how == UdpTunnelCodec::SplitResult::UNFRAGMENTED) {
        std::size_t n = UdpTunnelCodec::writeUnfragmented(payload, work_);
        if (n == 0) {
            return Result::DROPPED;
        }
        auto ec = datagrams->send(datagramPort_, std::span<const uint8_t>(work_.data(), n));
        return ec ? Result::DROPPED : Result::OK;
    }
    // With 3 fragments and 2 free slots, the payload is copied, fragments 0 and 1 go now and
    // fragment 2 follows from the waiter. With 3 free, split_ borrows the caller's bytes, and
    // clearWaiting drops that view before send returns.
    if (datagrams->freeSendSlots() < split.fragmentCount) {
        waitingPayload_.assign(payload.begin(), payload.end());
        waiting_ = true;
        split.payload = waitingPayload_;
    }
    uint64_t id = nextDatagramId;
    nextDatagramId = id + 1;
    split.datagramId = id;
    split_ = split;
    nextFragment_ = 0;
    sendFragments();
    if (nextFragment_ > 0 || waiting_) {
        // The last id still carries its datagram; CLOSE_CONNECTION here reports that no id is
        // left, not that the payload was lost.
        return id == UdpTunnelCodec::MAX_DATAGRAM_ID ? Result::CLOSE_CONNECTION : Result::OK;
    }
    // Nothing of it went out: the id was never seen and is given back.
    nextDatagramId = id;
    return Result::DROPPED;
}

void UdpTunnelSender::sendFragments()
{
    auto datagrams = datagrams_.lock();
    if (!datagrams) {
        stop();
        return;
    }
    while (nextFragment_ < split_.fragmentCount) {
        if (datagrams->freeSendSlots() == 0) {
            break;
        }
        std::size_t n = UdpTunnelCodec::writeFragment(split_, nextFragment_, work_);
        if (n == 0) {
            break;
        }
        if (datagrams->send(datagramPort_, std::span<const uint8_t>(work_.data(), n))) {
            break;
        }
        nextFragment_++;
    }
    if (nextFragment_ < split_.fragmentCount && datagrams->freeSendSlots() == 0 && waiting_) {
        // The waiter holds a weak pointer, so it does not keep the sender alive. The sender must
        // be owned by a shared_ptr, or the lock fails and the waiting datagram never resumes.
        std::weak_ptr<UdpTunnelSender> weak = weak_from_this();
        sendWaiterId_ = datagrams->addSendWaiter([weak]() {
            auto self = weak.lock();
            if (!self || !self->waiting_) {
                return;
            }
            self->sendWaiterId_ = 0;
            self->sendFragments();
        });
        return;
    }
    // Done, or given up: the device's reassembly of an unfinished datagram runs out.
    clearWaiting();
}

void UdpTunnelSender::clearWaiting()
{
    waiting_ = false;
    std::vector<uint8_t>().swap(waitingPayload_);
    // split_ may point into the buffer just freed, so it is reset too. nextFragment_ stays, since
    // send reads it afterwards.
    split_ = UdpTunnelCodec::Split{};
}

void UdpTunnelSender::stop()
{
    stopped_ = true;
    auto datagrams = datagrams_.lock();
    if (datagrams && sendWaiterId_ != 0) {
        datagrams->removeSendWaiter(sendWaiterId_);
    }
    sendWaiterId_ = 0;
    clearWaiting();
}

} // namespace velto::tunnel
