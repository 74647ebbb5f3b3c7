/*
 * Finds the machine's local address per IP family by connecting UDP sockets to fixed targets and
 * reading back the address the system chose. Connecting a UDP socket only selects a route and
 * sends no packet. The IPv4 connect leads to the IPv6 one and then to the collecting step, with
 * the callback handed along.
 */
#include "get_local_ips.hpp"

#include "common_error.hpp"

namespace velto::util {

using boost::asio::ip::udp;

GetLocalIps::GetLocalIps(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : socketV4_(io), socketV6_(io), logger_(logger), tracker_(logger, "velto::rendezvous::GetLocalIps")
{
}

GetLocalIps::~GetLocalIps()
{
    // The overload with an error code keeps a failing close from throwing out of the destructor.
    boost::system::error_code ignored;
    socketV4_.close(ignored);
    socketV6_.close(ignored);
}

void GetLocalIps::asyncGetLocalIps(Callback callback)
{
    // Every failure here only leaves the family out of the result.
    boost::system::error_code ignored;
    socketV4_.open(udp::v4(), ignored);
    socketV6_.open(udp::v6(), ignored);
    if (socketV4_.is_open()) {
        socketV4_.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ignored);
    }
    if (socketV6_.is_open()) {
        socketV6_.bind(udp::endpoint(boost::asio::ip::address_v6::any(), 0), ignored);
    }
    // Each handler holds this reference, so the object survives until the callback has run. It
    // must already be owned by a shared_ptr, or this call throws.
    auto self = shared_from_this();
    udp::endpoint target(boost::asio::ip::make_address(TARGET_V4), TARGET_PORT);
    socketV4_.async_connect(target, [self, callback = std::move(callback)](const boost::system::error_code&) mutable {
        self->connectV6(std::move(callback));
    });
}

void GetLocalIps::connectV6(Callback callback)
{
    auto self = shared_from_this();
    udp::endpoint target(boost::asio::ip::make_address(TARGET_V6), TARGET_PORT);
    socketV6_.async_connect(target, [self, callback = std::move(callback)](const boost::system::error_code&) {
        self->finish(callback);
    });
}

void GetLocalIps::finish(const Callback& callback)
{
    const boost::asio::ip::address anyV4(boost::asio::ip::address_v4::any());
    const boost::asio::ip::address anyV6(boost::asio::ip::address_v6::any());
    boost::system::error_code ec;
    udp::endpoint v4 = socketV4_.local_endpoint(ec);
    // A family without a readable endpoint is mapped to the wildcard address, so the comparison
    // below leaves it out just like a socket that never got a specific address.
    boost::asio::ip::address local4 = ec ? anyV4 : v4.address();
    udp::endpoint v6 = socketV6_.local_endpoint(ec);
    boost::asio::ip::address local6 = ec ? anyV6 : v6.address();

    std::vector<boost::asio::ip::address> found;
    if (local4 != anyV4) {
        found.push_back(local4);
    }
    if (local6 != anyV6) {
        found.push_back(local6);
    }
    // The code is ok even when the list is empty, so callers have to check the list itself.
    callback(make_error_code(CommonError::ok), std::move(found));
}

} // namespace velto::util
