#pragma once
// Finds the source addresses that the operating system would use toward the
// internet, once for IPv4 and once for IPv6, by connecting a UDP socket to a
// public resolver and reading back its local address. A UDP connect only
// picks a route and a source address: nothing is ever sent.

#include "logger.hpp"
#include "object_tracker.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace velto::util {

class GetLocalIps : public std::enable_shared_from_this<GetLocalIps> {
public:
    using Callback = std::function<void(const boost::system::error_code&, std::vector<boost::asio::ip::address>)>;

    // Globally routed addresses of a public DNS resolver; only used to pick routes.
    static constexpr const char* TARGET_V4 = "8.8.8.8";
    static constexpr const char* TARGET_V6 = "2001:4860:4860::8888";
    static constexpr unsigned short TARGET_PORT = 53;

    GetLocalIps(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);
    ~GetLocalIps();
    GetLocalIps(const GetLocalIps&) = delete;
    GetLocalIps& operator=(const GetLocalIps&) = delete;

    // The callback runs once, later, on the I/O context, always with success:
    // at most two addresses, IPv4 first; a family without a route is left out.
    // The finder must be owned by a shared_ptr; it keeps itself alive until then.
    void asyncGetLocalIps(Callback callback);

private:
    void connectV6(Callback callback);
    void finish(const Callback& callback);

    boost::asio::ip::udp::socket socketV4_;
    boost::asio::ip::udp::socket socketV6_;
    std::shared_ptr<log::Logger> logger_;
    ObjectTracker tracker_;
};

} // namespace velto::util
