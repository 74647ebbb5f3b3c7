#pragma once
// Keep-alive of a DTLS link: counts silent ticks from the link's traffic
// counters and tells the owner when to send a request and when the link is dead.
// It sends nothing itself.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace velto {

struct KeepAliveSettings {
    int64_t interval = 30000;     // ms of silence before requests start
    int64_t retryInterval = 2000; // ms between ticks, so between requests
    uint64_t maxRetries = 15;     // requests beyond the first before the link is dead
};

enum class KeepAliveResult : int { Ok = 0, SendRequest = 1, Dead = 2, Stopped = 3 };

class KeepAlive {
public:
    using WaitHandler = std::function<void(const boost::system::error_code&)>;

    static constexpr std::size_t kPacketSize = 18;

    KeepAlive(boost::asio::io_context& io, KeepAliveSettings initial);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    // One retry interval; a newer wait, stop or destruction aborts a pending one.
    // Once stopped the handler runs before this returns, with DtlsError closed.
    void asyncWaitRetryInterval(WaitHandler handler);
    // One call per tick with the owner's ever-growing traffic counters.
    KeepAliveResult advance(uint64_t received, uint64_t sent);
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
    int64_t effectiveRetryInterval() const;

    boost::asio::steady_timer timer_;
    uint64_t lastReceived_ = 0;
    uint64_t lastSent_ = 0;
    uint64_t silentTicks_ = 0;
    bool stopped_ = false;
};

} // namespace velto
