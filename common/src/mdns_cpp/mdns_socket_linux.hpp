/*
 * Keeps one UDP socket for a single address family, together with its group endpoint and the
 * interface names. create() runs the constructor and then open(), and returns the object only if
 * both worked. Operations in flight share ownership of it, so it must be held by a shared_ptr.
 */
#pragma once
// The mDNS socket over Linux: interfaces from getifaddrs, group membership per
// interface index, and packet information on every received datagram.

#include "mdns_socket.hpp"

#include <map>
#include <set>
#include <vector>

namespace velto::mdns {

class MdnsSocketLinux : public MdnsSocket, public std::enable_shared_from_this<MdnsSocketLinux> {
public:
    // Public so that make_shared can reach it; it opens nothing, and family must be 0 or 1.
    MdnsSocketLinux(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, int family);

    static std::shared_ptr<MdnsSocket> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                              int family);

    void close() override;
    void setAndroidWifiNetworkHandle(uint64_t networkHandle) override;
    void asyncSendMulticastAllInterfaces(std::span<const uint8_t> data, SendHandler callback) override;
    void asyncSendUnicast(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
                          SendHandler callback) override;
    void asyncSendMulticastOneInterface(std::span<const uint8_t> data, MdnsInterface interface,
                                        SendHandler callback) override;
    void asyncRecv(std::span<uint8_t> buffer, MdnsInterface& interface, boost::asio::ip::udp::endpoint& sender,
                   RecvHandler callback) override;

    // One entry for each interface index; a flag is set if the interface has at least one address
    // of that family.
    struct AdapterInfo {
        std::string adapterName;
        uint32_t index = 0;
        bool ipv4Enabled = false;
        bool ipv6Enabled = false;
    };
    // Every interface of the host, in the order getifaddrs lists them.
    static std::vector<AdapterInfo> getAdapters();

private:
    bool open();
    bool openSocket(const boost::asio::ip::udp& protocol);
    std::set<MdnsInterface> getInterfaces(bool v4, bool v6) const;
    std::string getInterfaceName(int32_t index) const;
    bool joinGroup(const MdnsInterface& interface);
    bool setMulticastInterface(const MdnsInterface& interface);
    // Takes the set by value, since each step removes the interface it sends on.
    void asyncSendMulticastAllInterfaces(std::span<const uint8_t> data, std::set<MdnsInterface> interfaces,
                                         SendHandler callback);
    // The outputs count only when this returns true; count is written last.
    bool recvMsg(std::span<uint8_t> buffer, MdnsInterface& interface, boost::asio::ip::udp::endpoint& sender,
                 uint64_t& count);

    boost::asio::io_context& ioContext_;
    boost::asio::ip::udp::socket socket_;
    std::shared_ptr<log::Logger> logger_;
    int family_;
    boost::asio::ip::udp::endpoint multicastEndpoint_;
    // Filled once by open() and only read after that, to name the interface of a received packet.
    std::map<int32_t, std::string> interfaceNames_;
};

} // namespace velto::mdns
