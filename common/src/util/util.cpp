/*
 * Small helpers that share no state: hex text, IPv4-mapped endpoints, random bytes and ids from
 * the kernel, deadlines on the steady clock, and the version text.
 */
#include "util.hpp"

#include <velto_version.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace velto::util {

std::string toHex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first, so 0x3a becomes "3a" and the text is always twice as long as the input.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string toHex(const std::string& bytes)
{
    return toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

boost::asio::ip::udp::endpoint toV4MappedEndpoint(const boost::asio::ip::udp::endpoint& ep)
{
    if (!ep.address().is_v4()) {
        return ep;
    }
    auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4());
    return {mapped, ep.port()};
}

bool randomBytes(std::span<uint8_t> out)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked for, so the loop continues behind what is
        // already filled. After a false return the buffer may be partly written.
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

RandomId makeRandomId()
{
    RandomId id{};
    if (!randomBytes(id)) {
        // getrandom without flags blocks until the pool is seeded and does not
        // fail afterwards; an id of zeros would be a bug worth noticing.
        std::abort();
    }
    return id;
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds wait)
{
    return deadlineAfter(std::chrono::steady_clock::now(), wait);
}

std::chrono::steady_clock::time_point deadlineAfter(uint64_t milliseconds)
{
    // The chrono count is signed: a value above the int64_t maximum would turn negative and give a
    // deadline in the past, so it becomes the latest time point instead.
    if (milliseconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::chrono::steady_clock::time_point::max();
    }
    return deadlineAfter(std::chrono::milliseconds(static_cast<int64_t>(milliseconds)));
}

const char* getVersion()
{
    return VELTO_VERSION_TEXT;
}

} // namespace velto::util
