#pragma once
// Unreliable datagrams inside a connection's DTLS link, addressed by a 62-bit
// datagram id: [0x06][0x00 0x01][id as variable-length integer][payload].
// At most 16 sends may be in flight; senders that find no room queue a waiter.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace velto::connection {

class Datagrams : public std::enable_shared_from_this<Datagrams> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    // Must have taken the bytes over by the time it returns.
    using SendFunction = std::function<void(std::span<const uint8_t> packet, Completion completion)>;
    using Receiver = std::function<void(std::span<const uint8_t> payload)>;

    static constexpr uint64_t kMaxInFlight = 16;
    static constexpr uint64_t kInitialMaxDatagramSize = 1036;
    static constexpr uint64_t kLargestMaxDatagramSize = 1435;
    static constexpr uint64_t kMaxId = (uint64_t(1) << 62) - 1;

    explicit Datagrams(SendFunction send);

    // CommonError 9 for a bad id or an oversize payload, 4 when no slot is free
    // or the link refused the datagram at once, 1 once stopped.
    boost::system::error_code send(uint64_t id, std::span<const uint8_t> payload);
    // One received datagram without its first three bytes.
    void handlePacket(std::span<const uint8_t> packet);

    boost::system::error_code setReceiver(uint64_t id, Receiver receiver);
    bool hasReceiver(uint64_t id) const;
    void removeReceiver(uint64_t id);
    // Hears of every datagram on an id without a receiver (which is then
    // dropped), so that its user can count it; one at a time, replaced by
    // the next.
    void setUnclaimedReceiver(Receiver receiver) { unclaimed_ = std::move(receiver); }

    // The size only grows, up to 1435 bytes.
    boost::system::error_code setMaxDatagramSize(uint64_t size);
    uint64_t maxDatagramSize() const { return maxDatagramSize_; }
    uint64_t maxPayloadSize(uint64_t id) const;

    uint64_t freeSendSlots() const;
    uint64_t addSendWaiter(std::function<void()> callback);
    void removeSendWaiter(uint64_t waiterId);

    void stop();

private:
    struct SendState {
        bool returned = false;
        bool failedEarly = false;
    };
    struct Waiter {
        uint64_t id;
        std::function<void()> callback;
    };

    void sendCompleted();
    void notifySendWaiters();

    SendFunction send_;
    std::vector<uint8_t> scratch_;
    uint64_t maxDatagramSize_ = kInitialMaxDatagramSize;
    std::map<uint64_t, Receiver> receivers_;
    Receiver unclaimed_;
    uint64_t inFlight_ = 0;
    std::deque<Waiter> waiters_;
    uint64_t nextWaiterId_ = 1;
    int32_t sendDepth_ = 0;
    bool notifying_ = false;
    bool notifyPending_ = false;
    bool stopped_ = false;
};

} // namespace velto::connection
