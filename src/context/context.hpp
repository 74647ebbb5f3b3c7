/*
 * Ties the UDP sockets, STUN test, mDNS client and connection table to one object that the sockets
 * call back into. Construction only stores references; init() creates the socket and STUN test,
 * while the mDNS client and the Android Wi-Fi socket appear on first need. After stop() no mDNS
 * client is handed out.
 */
#pragma once

#include "dispatchers.hpp"

#include <mdns_cpp/velto_mdns.hpp>
#include <rendezvous/nat_analysis.hpp>
#include <rendezvous/p2p_socket.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>

namespace velto::context {

using ConnectionId = util::RandomId;

// The core-thread half of a client context: the shared UDP socket, the STUN
// test, the mDNS client and the table of live connections by connection id.
class Context : public PacketDispatcher, public StunPacketDispatcher {
public:
    Context(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger);
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void init();

    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override;
    void handleStunPacket(std::span<const uint8_t> packet) override;

    void addConnection(const ConnectionId& id, std::shared_ptr<ConnectionInterface> connection);
    void removeConnection(const ConnectionId& id);

    std::shared_ptr<rendezvous::P2pSocket> getUdpSocket() { return udpSocket_; }
    // Null until setAndroidWifiNetworkHandle() has been called.
    std::shared_ptr<rendezvous::P2pSocket> getAndroidWifiUdpSocket() { return androidWifiUdpSocket_; }
    std::shared_ptr<rendezvous::StunTest> getStunTest() { return stunTest_; }
    std::shared_ptr<mdns::VeltoMdns> getMdnsClient();
    void setAndroidWifiNetworkHandle(uint64_t networkHandle);

    void stop();

    boost::asio::io_context& getIoContext() { return ioContext_; }
    const std::shared_ptr<log::Logger>& getLogger() const { return logger_; }

private:
    boost::asio::io_context& ioContext_;
    std::shared_ptr<rendezvous::P2pSocket> udpSocket_;
    std::shared_ptr<rendezvous::StunTest> stunTest_;
    std::shared_ptr<rendezvous::P2pSocket> androidWifiUdpSocket_;
    std::shared_ptr<mdns::VeltoMdns> mdns_;
    // Shares ownership of each connection until removeConnection(); adding an id that is already
    // present replaces its entry.
    std::map<ConnectionId, std::shared_ptr<ConnectionInterface>> connections_;
    // Must stay declared before logger_: the constructor copies the logger into the tracker and
    // then moves it into logger_, so the opposite order would pass the tracker an empty pointer.
    util::ObjectTracker objectTracker_;
    std::shared_ptr<log::Logger> logger_;
    // Zero means no handle was set, and getMdnsClient() then forwards nothing.
    uint64_t androidWifiNetworkHandle_ = 0;
    bool stopped_ = false;
};

} // namespace velto::context
