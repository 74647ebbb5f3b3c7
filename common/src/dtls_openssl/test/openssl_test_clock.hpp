#pragma once
// OpenSSL 3.0 measures its DTLS retransmission timer against gettimeofday and
// offers no hook to change that. A test program that links
// openssl_test_clock.cpp answers gettimeofday from the clock below while one
// exists, so OpenSSL's timer and the virtual time a test hands the engines move
// together; without one, gettimeofday answers the real time.

#include <chrono>

namespace velto::testing {

class OpenSslTestClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // OpenSSL's clock starts at a fixed wall-clock time, and `start` is the
    // engines' time that corresponds to it.
    explicit OpenSslTestClock(TimePoint start = TimePoint(std::chrono::hours(1)));
    ~OpenSslTestClock();
    OpenSslTestClock(const OpenSslTestClock&) = delete;
    OpenSslTestClock& operator=(const OpenSslTestClock&) = delete;

    TimePoint now() const { return now_; }
    // Moves both clocks; time never goes back.
    void set(TimePoint now);
    void advance(std::chrono::steady_clock::duration by) { set(now_ + by); }

private:
    TimePoint start_;
    TimePoint now_;
};

} // namespace velto::testing
