/*
 * Gathers the IPv4 and then the IPv6 addresses of a host into one sorted set, shared by the two
 * nested lookup handlers, and hands it to the completion once. The resolver is captured by
 * reference, so the caller must keep it alive until then. Random picks use rejection sampling and
 * fall back to the first element when no random bytes are available.
 */
#include "resolve_udp.hpp"

#include <util/util.hpp>

#include <boost/asio/error.hpp>

#include <array>
#include <cstdint>

namespace velto {

namespace {

using boost::asio::ip::udp;
using Completion = std::function<void(const boost::system::error_code&, std::shared_ptr<UdpEndpointSet>)>;

void insertAll(UdpEndpointSet& set, const udp::resolver::results_type& results)
{
    for (const auto& entry : results) {
        set.insert(entry.endpoint());
    }
}

// Uniform in [0, n) from the operating system's random source, without modulo bias.
std::size_t uniformIndex(std::size_t n)
{
    if (n < 2) {
        return 0;
    }
    // The limit is a multiple of n. For n = 10 the remainder of UINT64_MAX is 5, so the top six
    // values are redrawn.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        std::array<uint8_t, 8> bytes{};
        if (!util::randomBytes(bytes)) {
            return 0;
        }
        uint64_t value = 0;
        for (uint8_t b : bytes) {
            value = value << 8 | b;
        }
        if (value < limit) {
            return static_cast<std::size_t>(value % n);
        }
    }
}

} // namespace

void asyncResolveUdp(udp::resolver& resolver, const std::string& host, const std::string& port, Completion completion)
{
    auto set = std::make_shared<UdpEndpointSet>();
    resolver.async_resolve(
        udp::v4(), host, port,
        [&resolver, host, port, set, completion = std::move(completion)](const boost::system::error_code& ec4,
                                                                         const udp::resolver::results_type& r4) {
            // An abort means the caller gave up, so no second lookup starts and the resolver is
            // not touched again.
            if (ec4 == boost::asio::error::operation_aborted) {
                completion(ec4, set);
                return;
            }
            if (!ec4) {
                insertAll(*set, r4);
            }
            // Runs even when the IPv4 lookup failed; ec4 is carried along for the final verdict.
            resolver.async_resolve(udp::v6(), host, port,
                                   [set, ec4, completion](const boost::system::error_code& ec6,
                                                          const udp::resolver::results_type& r6) {
                                       if (ec6 == boost::asio::error::operation_aborted) {
                                           completion(ec6, set);
                                           return;
                                       }
                                       if (!ec6) {
                                           insertAll(*set, r6);
                                       }
                                       // One family is enough: with IPv4 failing and IPv6
                                       // resolving, the completion gets success and the IPv6
                                       // addresses.
                                       completion(ec4 && ec6 ? ec4 : boost::system::error_code(), set);
                                   });
        });
}

udp::endpoint pickRandomEndpoint(const std::vector<udp::endpoint>& endpoints)
{
    if (endpoints.empty()) {
        // uniformIndex returns 0 for an empty range, which would index past the end, so the empty
        // list is handled first.
        return udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    }
    return endpoints[uniformIndex(endpoints.size())];
}

} // namespace velto
