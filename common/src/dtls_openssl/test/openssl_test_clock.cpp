#include "openssl_test_clock.hpp"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

// Microseconds since the epoch that gettimeofday answers; negative: the real time.
std::atomic<int64_t> virtualMicros{-1};

constexpr int64_t kWallClockStart = 1700000000LL * 1000000LL;

} // namespace

// Exported despite the build's hidden default, so that libssl binds to it.
extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* __restrict tv,
                                                                   void* __restrict) noexcept
{
    int64_t us = virtualMicros.load();
    if (us < 0) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace velto::testing {

OpenSslTestClock::OpenSslTestClock(TimePoint start) : start_(start), now_(start)
{
    virtualMicros = kWallClockStart;
}

OpenSslTestClock::~OpenSslTestClock()
{
    virtualMicros = -1;
}

void OpenSslTestClock::set(TimePoint now)
{
    if (now < now_) {
        return;
    }
    now_ = now;
    virtualMicros = kWallClockStart + std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count();
}

} // namespace velto::testing
