/*
 * Routes incoming packets to connections by the id inside each packet and manages the sockets and
 * helpers they share. The socket made in init() calls back into handlePacket() and
 * handleStunPacket(), so init() comes before any traffic. stop() runs once, and the destructor
 * calls it too.
 */
#include "context.hpp"

#include <algorithm>

namespace velto::context {

namespace {
constexpr const char* kModule = "context";
}

Context::Context(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : ioContext_(io), objectTracker_(logger, "velto::context::Context"), logger_(std::move(logger))
{
}

Context::~Context()
{
    stop();
}

void Context::init()
{
    // The socket gets this object as both of its dispatchers. It has to exist before the STUN
    // test, which sends through it.
    udpSocket_ = rendezvous::P2pSocket::create(ioContext_, logger_, this, this);
    stunTest_ = rendezvous::StunTest::create(ioContext_, logger_, udpSocket_);
}

void Context::handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet)
{
    // One leading byte plus a 14-byte id makes 15, so 16 is the smallest size that carries
    // anything after the id.
    if (packet.size() <= 15) {
        VELTO_LOG_TRACE(logger_, kModule, "dropping packet of size {} which is too short", packet.size());
        return;
    }
    ConnectionId id;
    std::copy_n(packet.begin() + 1, id.size(), id.begin());
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        VELTO_LOG_TRACE(logger_, kModule, "got packet to unknown connection {}", util::toHex(id));
        return;
    }
    // This copy keeps the connection alive if its handler removes it from the table.
    auto connection = it->second;
    connection->handlePacket(std::move(channel), packet);
}

void Context::handleStunPacket(std::span<const uint8_t> packet)
{
    if (stunTest_) {
        stunTest_->handlePacket(packet);
    }
}

void Context::addConnection(const ConnectionId& id, std::shared_ptr<ConnectionInterface> connection)
{
    connections_[id] = std::move(connection);
}

void Context::removeConnection(const ConnectionId& id)
{
    connections_.erase(id);
}

std::shared_ptr<mdns::VeltoMdns> Context::getMdnsClient()
{
    if (stopped_) {
        return nullptr;
    }
    if (!mdns_) {
        mdns_ = mdns::VeltoMdns::create(ioContext_, logger_);
    }
    if (androidWifiNetworkHandle_ != 0) {
        mdns_->setAndroidWifiNetworkHandle(androidWifiNetworkHandle_);
    }
    return mdns_;
}

void Context::setAndroidWifiNetworkHandle(uint64_t networkHandle)
{
    if (mdns_) {
        mdns_->setAndroidWifiNetworkHandle(networkHandle);
    }
    // Stored so that an mDNS client created later still gets the handle.
    androidWifiNetworkHandle_ = networkHandle;
    if (!androidWifiUdpSocket_) {
        androidWifiUdpSocket_ = rendezvous::P2pSocket::create(ioContext_, logger_, this, this);
    }
    androidWifiUdpSocket_->setAndroidWifiNetworkHandle(networkHandle);
}

void Context::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (stunTest_) {
        stunTest_->stop();
    }
    if (udpSocket_) {
        udpSocket_->stop();
    }
    if (androidWifiUdpSocket_) {
        androidWifiUdpSocket_->stop();
    }
    if (mdns_) {
        mdns_->stop();
    }
    // Iterates over a copy, because a connection's stop() may call removeConnection() and
    // invalidate the iterator.
    auto copy = connections_;
    for (auto& [id, connection] : copy) {
        auto keep = connection;
        keep->stop();
    }
}

} // namespace velto::context
