#pragma once
// The network side of the mDNS client: one socket and one client per address
// family; the clients multicast PTR queries and hand every received packet on.

#include "mdns_socket.hpp"

#include <util/logger.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>

namespace velto::mdns {

// Where received packets go (the record cache).
class MdnsPacketHandler {
public:
    virtual ~MdnsPacketHandler() = default;
    virtual void handleMdnsPacket(std::span<const uint8_t> packet, const MdnsInterface& interface) = 0;
};

class MdnsClient : public std::enable_shared_from_this<MdnsClient> {
public:
    MdnsClient(std::shared_ptr<log::Logger> logger, std::weak_ptr<MdnsPacketHandler> handler,
               std::shared_ptr<MdnsSocket> socket);

    static std::shared_ptr<MdnsClient> create(std::shared_ptr<log::Logger> logger,
                                              std::weak_ptr<MdnsPacketHandler> handler,
                                              std::shared_ptr<MdnsSocket> socket);

    void sendQuery(const std::string& serviceName);
    void stop() { stopped_ = true; }

private:
    void startRecv();

    std::shared_ptr<log::Logger> logger_;
    std::weak_ptr<MdnsPacketHandler> handler_;
    std::shared_ptr<MdnsSocket> socket_;
    std::array<uint8_t, 1500> recvBuffer_{};
    MdnsInterface recvInterface_;
    boost::asio::ip::udp::endpoint recvEndpoint_;
    bool stopped_ = false;
};

class MdnsSendRecv {
public:
    MdnsSendRecv() = default;
    virtual ~MdnsSendRecv();
    MdnsSendRecv(const MdnsSendRecv&) = delete;
    MdnsSendRecv& operator=(const MdnsSendRecv&) = delete;

    // Opens both families; a family whose socket cannot be opened stays off.
    static std::shared_ptr<MdnsSendRecv> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                                std::weak_ptr<MdnsPacketHandler> handler);

    virtual void sendQuery(const std::string& serviceName);
    virtual void stop();
    virtual void setAndroidWifiNetworkHandle(uint64_t networkHandle);

private:
    void start(boost::asio::io_context& io, const std::shared_ptr<log::Logger>& logger,
               const std::weak_ptr<MdnsPacketHandler>& handler);

    std::shared_ptr<MdnsSocket> socketV4_;
    std::shared_ptr<MdnsSocket> socketV6_;
    std::shared_ptr<MdnsClient> clientV4_;
    std::shared_ptr<MdnsClient> clientV6_;
};

} // namespace velto::mdns
