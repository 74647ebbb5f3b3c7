#pragma once
// The clock on which UDP tunnel flows measure idleness and the age of a grant:
// the steady clock plus a process-wide offset, so that tests can move every
// flow's idle time forward without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velto::tunnel {

class UdpTunnelIdleClock {
public:
    // Nanoseconds of the steady clock plus the offset.
    static int64_t now();
    static void advance(std::chrono::nanoseconds duration);
    static void reset();

private:
    static std::atomic<int64_t> offset_;
};

} // namespace velto::tunnel
