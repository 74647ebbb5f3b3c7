#pragma once
// The face of a relay channel as a connection holds it: a channel of type
// relay that can be closed and stopped. The relay channels themselves come
// with the remote connect through relays.

#include <connection/channel.hpp>

#include <string>

namespace velto {

class ClientRelay : public Channel {
public:
    int getType() override { return RELAY; }
    std::string getName() override { return "ClientRelayChannel"; }
    // Closes the DTLS connection to the relay node (close notify).
    virtual void asyncClose(SendHandler handler) = 0;
    // Stops the running registration request and closes the DTLS connection.
    virtual void stop() = 0;
};

} // namespace velto
