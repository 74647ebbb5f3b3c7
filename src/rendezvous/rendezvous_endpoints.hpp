#pragma once
// The endpoint lists exchanged with the device: CBOR arrays of maps with "Ip"
// (4 or 16 bytes) and "Port".

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::rendezvous {

// More device endpoints than this are not probed: a device lists its local
// addresses and its outside one, a handful at most.
constexpr std::size_t kMaxProbeTargets = 8;

// The device's list: elements in order, reading ends at the first element
// that is not a map; a map without a usable "Ip" and "Port" is skipped, and so
// is an endpoint that cannot be a probe target (see usableEndpoint).
std::vector<boost::asio::ip::udp::endpoint> parseEndpoints(std::span<const uint8_t> payload);

// An indefinite-length array of indefinite-length maps; the size written, or
// nothing when it does not fit.
std::optional<std::size_t> encodeEndpoints(const std::vector<boost::asio::ip::udp::endpoint>& endpoints,
                                           std::span<uint8_t> buffer);

// A port, and an address that names one host: not unspecified, not multicast,
// not the IPv4 broadcast address.
bool usableEndpoint(const boost::asio::ip::udp::endpoint& ep);

// An IPv4-mapped IPv6 endpoint in its IPv4 form; others unchanged.
boost::asio::ip::udp::endpoint unmapped(const boost::asio::ip::udp::endpoint& ep);

// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const boost::asio::ip::udp::endpoint& ep);

} // namespace velto::rendezvous
