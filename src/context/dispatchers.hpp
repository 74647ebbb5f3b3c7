#pragma once
// How packets travel from the sockets to connections.

#include <connection/channel.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace velto::context {

// Receives one connection packet (first byte 0xF0 or 0xF1) with its channel.
class PacketDispatcher {
public:
    virtual ~PacketDispatcher() = default;
    virtual void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) = 0;
};

// Receives one STUN message.
class StunPacketDispatcher {
public:
    virtual ~StunPacketDispatcher() = default;
    virtual void handleStunPacket(std::span<const uint8_t> packet) = 0;
};

// What the core context holds per connection id.
class ConnectionInterface {
public:
    virtual ~ConnectionInterface() = default;
    virtual void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) = 0;
    virtual void stop() = 0;
};

} // namespace velto::context
