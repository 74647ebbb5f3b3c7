#pragma once
// Hex text, endpoint mapping, random ids, deadlines and the version text.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace velto::util {

using RandomId = std::array<uint8_t, 14>;

std::string toHex(std::span<const uint8_t> bytes);
std::string toHex(const std::string& bytes);

// IPv4 endpoints become IPv4-mapped IPv6 endpoints for the dual-stack sockets;
// any other endpoint is returned unchanged.
boost::asio::ip::udp::endpoint toV4MappedEndpoint(const boost::asio::ip::udp::endpoint& ep);

// 14 bytes from the operating system's cryptographic random source.
RandomId makeRandomId();

// Fills the buffer from the operating system's random source (getrandom).
// Returns false only if the source fails, which the kernel does not do once
// it is seeded.
bool randomBytes(std::span<uint8_t> out);

// Now plus a wait on the steady clock. A wait beyond the clock's range gives
// its end instead of overflowing into the past; no wait, or a negative one,
// gives now.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds wait);

// The same from a given now, for owners that pass the time in.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::duration<Rep, Period> wait)
{
    using Clock = std::chrono::steady_clock;
    using Wait = std::chrono::duration<Rep, Period>;
    if (wait.count() <= 0) {
        return now;
    }
    // Compared in the wait's own unit, so a huge wait cannot overflow the clock's.
    Wait room = std::chrono::duration_cast<Wait>(Clock::time_point::max() - now);
    return wait >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(wait);
}
std::chrono::steady_clock::time_point deadlineAfter(uint64_t milliseconds);

const char* getVersion();

} // namespace velto::util
