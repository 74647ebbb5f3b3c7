#pragma once
// The relay channel of a connection: a DTLS connection to one relay node,
// which must show one of the fingerprints the load balancer named. On it the
// channel (optionally) waits for the device to attach and registers the
// connection; from then on connection packets travel as plain UDP datagrams
// between the client and the relay node, which forwards them to the device by
// connection id.

#include <client_openssl/dtls_client_connection.hpp>
#include <connection/channel.hpp>
#include <context/dispatchers.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velto {

namespace coap {
class CoapRequest;
}

struct ClientRelayOptions {
    util::RandomId connectionId{};
    std::string host;
    uint16_t port = 0;
    std::set<std::string> relayFingerprints;
    std::string certificate;
    std::string privateKey;
    std::string relayToken;
    std::string productId;
    std::string deviceId;
    bool ignoreDeviceNotAttached = false;
    std::function<void()> onWaitingForAttach;
    std::optional<KeepAliveSettings> keepAlive;
};

class ClientRelay : public Channel, public std::enable_shared_from_this<ClientRelay> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    ClientRelay(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, ClientRelayOptions options,
                context::PacketDispatcher* dispatcher);
    ~ClientRelay() override;

    // Connects, checks the relay node's fingerprint, waits for the device
    // when asked to, and registers; success only once registered.
    void asyncConnect(Completion completion);
    void startRecv();

    // Channel: one connection packet as one datagram to the relay node.
    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override;
    int getType() override { return RELAY; }
    std::string getName() override { return "ClientRelayChannel"; }
    // Close notify to the relay node.
    void asyncClose(Completion completion);
    // Ends a running device-attached wait and closes the DTLS connection.
    void stop();

private:
    void checkRelay(const Completion& completion);
    void coapRegister(Completion completion);
    void waitForDeviceAttach(Completion completion);
    void applyRegistrationKeepAlive(std::span<const uint8_t> payload);

    std::shared_ptr<coap::CoapRequest> attachRequest_;
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    ClientRelayOptions options_;
    DtlsClientConnection dtls_;
    context::PacketDispatcher* dispatcher_;
};

} // namespace velto
