/*
 * Drives the C keep-alive engine with steady-clock times and turns its actions into
 * KeepAliveResult values. One cycle is waitRetryInterval, nextTimeout and advance, after which the
 * owner must arm again. The public settings are copied into the engine before every start and
 * tick, so a change takes effect at the next call. Once stopped_ is set, all three calls answer
 * without starting or ticking the engine.
 */
#include "keep_alive.hpp"

#include "dtls_error.hpp"

#include <array>

namespace velto {

namespace {

// The engine counts milliseconds of the owner's clock. Rounding up keeps a
// deadline from falling before now plus the retry interval.
uint64_t toEngineTime(KeepAlive::TimePoint t)
{
    // 1500.2 ms becomes 1501. A negative count would turn into a huge unsigned value, so it
    // becomes 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

KeepAlive::TimePoint fromEngineTime(uint64_t ms)
{
    using Ms = std::chrono::milliseconds;
    // The clock's range in milliseconds is far smaller than that of uint64_t. A larger value would
    // overflow when converted to clock ticks, so it is capped at the latest time point.
    const auto limit = std::chrono::duration_cast<Ms>(KeepAlive::TimePoint::max().time_since_epoch()).count();
    if (ms >= static_cast<uint64_t>(limit)) {
        return KeepAlive::TimePoint::max();
    }
    return KeepAlive::TimePoint(std::chrono::duration_cast<KeepAlive::Clock::duration>(Ms(ms)));
}

} // namespace

KeepAlive::KeepAlive(KeepAliveSettings initial) : settings(initial)
{
    // The engine must be initialised before it takes settings.
    velto_keep_alive_init(&engine_);
    applySettings();
}

bool KeepAlive::usable(const KeepAliveSettings& s)
{
    return s.retryInterval > 0 && s.interval >= 0;
}

void KeepAlive::applySettings()
{
    // An interval of -5 becomes 0 and a retry interval of 0 becomes the default; a plain cast
    // would make -5 a wait of nearly 2^64 ms.
    uint64_t interval = settings.interval > 0 ? static_cast<uint64_t>(settings.interval) : 0;
    uint64_t retry = settings.retryInterval > 0 ? static_cast<uint64_t>(settings.retryInterval)
                                                : VELTO_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL;
    velto_keep_alive_set_settings(&engine_, interval, retry, settings.maxRetries);
}

boost::system::error_code KeepAlive::waitRetryInterval(TimePoint now)
{
    if (stopped_) {
        return DtlsError::closed;
    }
    applySettings();
    velto_keep_alive_start(&engine_, toEngineTime(now));
    return DtlsError::ok;
}

std::optional<KeepAlive::TimePoint> KeepAlive::nextTimeout() const
{
    uint64_t deadline = 0;
    if (stopped_ || !velto_keep_alive_get_deadline(&engine_, &deadline)) {
        return std::nullopt;
    }
    return fromEngineTime(deadline);
}

KeepAliveResult KeepAlive::advance(uint64_t received, uint64_t sent)
{
    if (stopped_) {
        return KeepAliveResult::Stopped;
    }
    applySettings();
    // The client sends its next request only after the last send completed,
    // so no message is ever in flight at a tick.
    switch (velto_keep_alive_tick(&engine_, received, sent, false)) {
        case VELTO_KEEP_ALIVE_ACTION_SEND_REQUEST: return KeepAliveResult::SendRequest;
        case VELTO_KEEP_ALIVE_ACTION_DEAD: return KeepAliveResult::Dead;
        default: return KeepAliveResult::Ok;
    }
}

void KeepAlive::stop()
{
    // The flag is needed besides the cancel, which disarms only the current tick: a later
    // waitRetryInterval would arm a new one.
    stopped_ = true;
    velto_keep_alive_cancel(&engine_);
}

std::shared_ptr<std::vector<uint8_t>> KeepAlive::makeRequest(uint64_t sequence)
{
    auto packet = std::make_shared<std::vector<uint8_t>>(kPacketSize, 0);
    velto_keep_alive_write_request(packet->data(), sequence);
    return packet;
}

std::shared_ptr<std::vector<uint8_t>> KeepAlive::makeResponse(std::span<const uint8_t> request)
{
    // The engine gets a pointer without a length, so a request shorter than kPacketSize would be
    // read past its end; zeros are echoed instead.
    static constexpr std::array<uint8_t, kPacketSize> kNothingToEcho{};
    auto packet = std::make_shared<std::vector<uint8_t>>(kPacketSize, 0);
    velto_keep_alive_write_response(packet->data(),
                                    request.size() >= kPacketSize ? request.data() : kNothingToEcho.data());
    return packet;
}

bool KeepAlive::isRequest(std::span<const uint8_t> message)
{
    return velto_keep_alive_is_request(message.data(), message.size());
}

bool KeepAlive::isResponse(std::span<const uint8_t> message)
{
    return velto_keep_alive_is_response(message.data(), message.size());
}

} // namespace velto
