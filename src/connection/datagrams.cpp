/*
 * Sends and receives datagrams by id while keeping the number of unfinished sends within a limit.
 * send() takes a slot, and the completion gives it back and wakes queued waiters. Completions and
 * waiter callbacks may re-enter the object, so sendDepth_, notifying_ and notifyPending_ postpone
 * wake-ups until the outer call can run them. Received datagrams go to the receiver registered for
 * their id, or else to the unclaimed one. After stop() nothing more is sent or delivered.
 */
#include "datagrams.hpp"

#include <streaming_cpp/varint.hpp>
#include <util/common_error.hpp>

#include <algorithm>
#include <vector>

namespace velto::connection {

namespace {

constexpr uint8_t kDatagramType = 0x06;
constexpr std::size_t kTypeBytes = 3;

} // namespace

Datagrams::Datagrams(SendFunction send) : send_(std::move(send)) {}

uint64_t Datagrams::maxPayloadSize(uint64_t id) const
{
    uint64_t overhead = kTypeBytes + streaming::Varint::encodedLength(id);
    // With the initial size of 1036 and an id that encodes to one byte, 1036 - (3 + 1) leaves
    // 1032. The comparison keeps the unsigned subtraction from wrapping.
    return maxDatagramSize_ > overhead ? maxDatagramSize_ - overhead : 0;
}

uint64_t Datagrams::freeSendSlots() const
{
    return inFlight_ >= kMaxInFlight ? 0 : kMaxInFlight - inFlight_;
}

boost::system::error_code Datagrams::send(uint64_t id, std::span<const uint8_t> payload)
{
    if (stopped_) {
        return CommonError::stopped;
    }
    // One test covers both ends of the range: id 0 wraps to the largest uint64_t and is refused,
    // while kMaxId becomes kMaxId - 1 and passes.
    if (id - 1 > kMaxId - 1) {
        return CommonError::invalid_argument;
    }
    if (payload.size() > maxPayloadSize(id)) {
        return CommonError::invalid_argument;
    }
    if (inFlight_ >= kMaxInFlight) {
        return CommonError::aborted;
    }
    // The send function takes the bytes over before it returns, so one
    // buffer serves every send; a send made from inside another gets its own.
    std::vector<uint8_t> nested;
    // A nested send happens while the outer send_ may still be reading scratch_, so overwriting
    // that buffer would corrupt the outer packet.
    std::vector<uint8_t>& packet = sendDepth_ == 0 ? scratch_ : nested;
    packet.clear();
    packet.reserve(kTypeBytes + streaming::Varint::encodedLength(id) + payload.size());
    packet.push_back(kDatagramType);
    packet.push_back(0x00);
    packet.push_back(0x01);
    streaming::Varint::encode(packet, id);
    packet.insert(packet.end(), payload.begin(), payload.end());

    // The slot is taken before send_ runs because the completion may be called inside it. Counting
    // afterwards would miss that release and lose the slot for good.
    inFlight_++;
    sendDepth_++;
    // Shared with the completion, which can run after this call has returned. An error counts as
    // early only while returned is false; a later one just frees the slot.
    auto state = std::make_shared<SendState>();
    std::weak_ptr<Datagrams> weak = weak_from_this();
    send_(packet, [weak, state](const boost::system::error_code& ec) {
        if (ec && !state->returned) {
            state->failedEarly = true;
        }
        if (auto self = weak.lock()) {
            self->sendCompleted();
        }
    });
    state->returned = true;
    sendDepth_--;
    // Runs the wake-up that a completion inside send_ had to postpone. If a notify loop is already
    // active further up, that loop sees the flag itself.
    if (sendDepth_ == 0 && notifyPending_ && !notifying_) {
        notifySendWaiters();
    }
    return state->failedEarly ? make_error_code(CommonError::aborted) : make_error_code(CommonError::ok);
}

void Datagrams::sendCompleted()
{
    // Without the test an extra completion would wrap the count to a huge value and
    // freeSendSlots() would stay at 0.
    if (inFlight_ > 0) {
        inFlight_--;
    }
    notifySendWaiters();
}

void Datagrams::notifySendWaiters()
{
    if (sendDepth_ > 0 || notifying_) {
        notifyPending_ = true;
        return;
    }
    // A waiter's callback may release the last outside reference, so this one keeps the object
    // alive to the end of the loop.
    auto self = weak_from_this().lock();
    notifying_ = true;
    do {
        notifyPending_ = false;
        // The count is fixed per pass, so a waiter that queues itself again from its callback is
        // not run again in the same pass. Another pass follows only if a notification came in
        // meanwhile and there are still slots and waiters.
        std::size_t count = waiters_.size();
        for (std::size_t i = 0; i < count && !stopped_; i++) {
            if (freeSendSlots() == 0 || waiters_.empty()) {
                break;
            }
            // Removed before it runs, so it runs at most once.
            Waiter waiter = std::move(waiters_.front());
            waiters_.pop_front();
            waiter.callback();
        }
    } while (notifyPending_ && !stopped_ && freeSendSlots() > 0 && !waiters_.empty());
    notifying_ = false;
}

void Datagrams::handlePacket(std::span<const uint8_t> packet)
{
    if (stopped_ || packet.empty()) {
        return;
    }
    uint64_t id = 0;
    uint8_t length = 0;
    // On success, length is the number of bytes the id took up, and the payload starts right after
    // them.
    if (!streaming::Varint::decode(packet, id, length)) {
        return;
    }
    auto it = receivers_.find(id);
    if (it == receivers_.end()) {
        if (unclaimed_) {
            unclaimed_(packet.subspan(length));
        }
        return;
    }
    // A copy, so that a receiver may remove itself while it runs.
    Receiver receiver = it->second;
    receiver(packet.subspan(length));
}

boost::system::error_code Datagrams::setReceiver(uint64_t id, Receiver receiver)
{
    if (stopped_) {
        return CommonError::stopped;
    }
    if (id - 1 > kMaxId - 1 || !receiver) {
        return CommonError::invalid_argument;
    }
    // A second receiver for an id is refused and the first stays; it has to be removed before
    // another can be set.
    if (receivers_.count(id) != 0) {
        return CommonError::operation_in_progress;
    }
    receivers_.emplace(id, std::move(receiver));
    return CommonError::ok;
}

bool Datagrams::hasReceiver(uint64_t id) const
{
    return receivers_.count(id) != 0;
}

void Datagrams::removeReceiver(uint64_t id)
{
    receivers_.erase(id);
}

boost::system::error_code Datagrams::setMaxDatagramSize(uint64_t size)
{
    if (size > kLargestMaxDatagramSize) {
        return CommonError::invalid_argument;
    }
    // A smaller size succeeds without effect: after 1200, a call with 1100 leaves 1200.
    maxDatagramSize_ = std::max(maxDatagramSize_, size);
    return CommonError::ok;
}

// The callback is only queued, even when slots are free, and runs after a later completion. An id
// is returned in every case, also when the object is stopped or the callback is empty and nothing
// was queued.
uint64_t Datagrams::addSendWaiter(std::function<void()> callback)
{
    uint64_t id = nextWaiterId_++;
    if (!stopped_ && callback) {
        waiters_.push_back(Waiter{id, std::move(callback)});
    }
    return id;
}

void Datagrams::removeSendWaiter(uint64_t waiterId)
{
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [waiterId](const Waiter& w) { return w.id == waiterId; }),
                   waiters_.end());
}

void Datagrams::stop()
{
    stopped_ = true;
    receivers_.clear();
    unclaimed_ = nullptr;
    waiters_.clear();
}

} // namespace velto::connection
