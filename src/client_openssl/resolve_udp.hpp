#pragma once
// Name resolution for UDP peers: IPv4 and IPv6 looked up one after the other,
// and a random pick among the results.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velto {

using UdpEndpointSet = std::set<boost::asio::ip::udp::endpoint>;

// Completes with success when either family resolved (IPv4 endpoints sort
// first), with the IPv4 error when both failed, and at once with an abort.
void asyncResolveUdp(boost::asio::ip::udp::resolver& resolver, const std::string& host, const std::string& port,
                     std::function<void(const boost::system::error_code&, std::shared_ptr<UdpEndpointSet>)> completion);

// A uniformly random element; 0.0.0.0 port 0 for an empty list.
boost::asio::ip::udp::endpoint pickRandomEndpoint(const std::vector<boost::asio::ip::udp::endpoint>& endpoints);

} // namespace velto
