#pragma once
// One mDNS socket of one address family: bound to port 5353, member of the
// mDNS group on every interface, sending to the group interface by interface
// and receiving packets with the interface they arrived on.

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace velto::mdns {

constexpr uint16_t MDNS_PORT = 5353;

// Compared and ordered by index alone.
struct MdnsInterface {
    int32_t index = 0;
    std::string name;

    std::string toString() const;
    bool operator<(const MdnsInterface& other) const { return index < other.index; }
    bool operator==(const MdnsInterface& other) const { return index == other.index; }
};

std::ostream& operator<<(std::ostream& os, const MdnsInterface& interface);

class MdnsSocket {
public:
    using SendHandler = std::function<void()>;
    using RecvHandler = std::function<void(const boost::system::error_code&, uint64_t)>;

    virtual ~MdnsSocket() = default;
    virtual void close() = 0;
    virtual void setAndroidWifiNetworkHandle(uint64_t networkHandle) = 0;
    virtual void asyncSendMulticastAllInterfaces(std::span<const uint8_t> data, SendHandler callback) = 0;
    virtual void asyncSendUnicast(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
                                  SendHandler callback) = 0;
    virtual void asyncSendMulticastOneInterface(std::span<const uint8_t> data, MdnsInterface interface,
                                                SendHandler callback) = 0;
    // The buffer, interface and sender must stay valid until the callback has run.
    virtual void asyncRecv(std::span<uint8_t> buffer, MdnsInterface& interface,
                           boost::asio::ip::udp::endpoint& sender, RecvHandler callback) = 0;

    // family 0 IPv4, 1 IPv6; empty when the socket cannot be opened.
    static std::shared_ptr<MdnsSocket> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                              int family);
};

} // namespace velto::mdns
