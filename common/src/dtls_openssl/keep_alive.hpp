#pragma once
// Keep-alive of a DTLS link on the client: the shared keep-alive engine behind
// the client's names and settings. It counts silent ticks from the link's
// traffic counters and tells the owner when to send a request and when the
// link is dead; it sends nothing and owns no timer. The owner passes the time
// in (waitRetryInterval), arms its timer for nextTimeout and calls advance
// when that timer expires.

#include <keep_alive/velto_keep_alive.h>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velto {

struct KeepAliveSettings {
    int64_t interval = VELTO_KEEP_ALIVE_DEFAULT_INTERVAL;            // ms of silence before requests start
    int64_t retryInterval = VELTO_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL; // ms between ticks, so between requests
    uint64_t maxRetries = VELTO_KEEP_ALIVE_DEFAULT_MAX_RETRIES;      // requests beyond the first before dead
};

enum class KeepAliveResult : int { Ok = 0, SendRequest = 1, Dead = 2, Stopped = 3 };

class KeepAlive {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr std::size_t kPacketSize = VELTO_KEEP_ALIVE_MESSAGE_SIZE;

    explicit KeepAlive(KeepAliveSettings initial);

    // Arms the next tick one retry interval after `now`, replacing an armed
    // one. Once stopped nothing is armed and the answer is DtlsError closed.
    boost::system::error_code waitRetryInterval(TimePoint now);
    // When the owner's timer must call advance; empty while no tick is armed.
    std::optional<TimePoint> nextTimeout() const;
    // The tick: one call per retry interval with the owner's ever-growing
    // traffic counters. It disarms; the owner arms the next tick.
    KeepAliveResult advance(uint64_t received, uint64_t sent);
    // Final: advance reports Stopped and nothing is armed again.
    void stop();

    // False for settings whose tick would divide by zero or spin: a retry
    // interval of 0 or less, or a negative interval.
    static bool usable(const KeepAliveSettings& s);

    static std::shared_ptr<std::vector<uint8_t>> makeRequest(uint64_t sequence);
    // Only for messages that isRequest accepts.
    static std::shared_ptr<std::vector<uint8_t>> makeResponse(std::span<const uint8_t> request);
    static bool isRequest(std::span<const uint8_t> message);
    static bool isResponse(std::span<const uint8_t> message);

    // Owners overwrite this before the keep-alive starts; use usable() first.
    KeepAliveSettings settings;

private:
    // Settings written past usable() must still never divide by zero or spin.
    void applySettings();

    velto_keep_alive engine_;
    bool stopped_ = false;
};

} // namespace velto
