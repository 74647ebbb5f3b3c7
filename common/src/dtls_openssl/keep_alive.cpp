#include "keep_alive.hpp"

#include "dtls_error.hpp"

#include <util/util.hpp>

#include <chrono>
#include <limits>

namespace velto {

namespace {

constexpr uint8_t kTypeKeepAlive = 0x04;
constexpr uint8_t kRequest = 0x03;
constexpr uint8_t kResponse = 0x04;
constexpr int64_t kDefaultRetryInterval = KeepAliveSettings{}.retryInterval;

} // namespace

KeepAlive::KeepAlive(boost::asio::io_context& io, KeepAliveSettings initial) : settings(initial), timer_(io) {}

KeepAlive::~KeepAlive()
{
    stopped_ = true;
    timer_.cancel();
}

bool KeepAlive::usable(const KeepAliveSettings& s)
{
    return s.retryInterval > 0 && s.interval >= 0;
}

int64_t KeepAlive::effectiveRetryInterval() const
{
    // Settings written past usable() must still never divide by zero or spin.
    return settings.retryInterval > 0 ? settings.retryInterval : kDefaultRetryInterval;
}

void KeepAlive::asyncWaitRetryInterval(WaitHandler handler)
{
    if (stopped_) {
        handler(make_error_code(DtlsError::closed));
        return;
    }
    timer_.expires_at(util::deadlineAfter(std::chrono::milliseconds(effectiveRetryInterval())));
    timer_.async_wait(std::move(handler));
}

KeepAliveResult KeepAlive::advance(uint64_t received, uint64_t sent)
{
    if (stopped_) {
        return KeepAliveResult::Stopped;
    }
    uint64_t quiet = settings.interval > 0 ? static_cast<uint64_t>(settings.interval / effectiveRetryInterval()) : 0;
    uint64_t deadLimit = quiet + settings.maxRetries;
    if (deadLimit < quiet) {
        deadLimit = std::numeric_limits<uint64_t>::max();
    }
    if (silentTicks_ > deadLimit) {
        return KeepAliveResult::Dead;
    }
    if (received > lastReceived_ && sent > lastSent_) {
        lastReceived_ = received;
        lastSent_ = sent;
        silentTicks_ = 0;
        return KeepAliveResult::Ok;
    }
    silentTicks_++;
    return silentTicks_ > quiet ? KeepAliveResult::SendRequest : KeepAliveResult::Ok;
}

void KeepAlive::stop()
{
    stopped_ = true;
    timer_.cancel();
}

std::shared_ptr<std::vector<uint8_t>> KeepAlive::makeRequest(uint64_t sequence)
{
    auto packet = std::make_shared<std::vector<uint8_t>>(kPacketSize, 0);
    (*packet)[0] = kTypeKeepAlive;
    (*packet)[1] = kRequest;
    for (int i = 0; i < 8; i++) {
        (*packet)[2 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    }
    return packet;
}

std::shared_ptr<std::vector<uint8_t>> KeepAlive::makeResponse(std::span<const uint8_t> request)
{
    auto packet = std::make_shared<std::vector<uint8_t>>(kPacketSize, 0);
    (*packet)[0] = kTypeKeepAlive;
    (*packet)[1] = kResponse;
    if (request.size() >= kPacketSize) {
        std::copy(request.begin() + 2, request.begin() + kPacketSize, packet->begin() + 2);
    }
    return packet;
}

bool KeepAlive::isRequest(std::span<const uint8_t> message)
{
    return message.size() >= kPacketSize && message[0] == kTypeKeepAlive && message[1] == kRequest;
}

bool KeepAlive::isResponse(std::span<const uint8_t> message)
{
    return message.size() >= kPacketSize && message[0] == kTypeKeepAlive && message[1] == kResponse;
}

} // namespace velto
