#pragma once
// The client's object for one connection to one device. Core thread only;
// registered in the core context under its connection id from creation until
// it stops. Its concerns live in their own files:
//   connection.cpp                 creation, connect, close, stop, the link's events
//   connection_option_setters.cpp  options and key material
//   connection_fingerprints.cpp    fingerprints and the connection type
//   connection_routing.cpp         packets and decrypted data by their first byte
//   connect_sequence.*             the connect, racing the attempts of
//                                  direct_attempt.*, local_attempt.*,
//                                  remote_attempt.* and rendezvous_attempt.*
//   connection_events.*            the events and their listeners

#include "connect_sequence.hpp"
#include "connection_data_dispatcher.hpp"
#include "connection_dtls.hpp"
#include "connection_events.hpp"
#include "connection_options.hpp"
#include "datagrams.hpp"
#include "relay_channel_candidate.hpp"

#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/coap_connection.hpp>
#include <context/context.hpp>
#include <streaming_cpp/streaming.hpp>
#include <streaming_cpp/streaming_connection.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto::rendezvous {
class Rendezvous;
}
namespace velto::tunnel {
class TcpTunnel;
class Tunnelling;
class UdpTunnel;
}

namespace velto::connection {

class PasswordAuthenticate;

class Connection : public ConnectionDataDispatcher,
                   public context::ConnectionInterface,
                   public coap::CoapConnection,
                   public streaming::StreamingConnection,
                   public std::enable_shared_from_this<Connection> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    enum State : int { CREATED = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };

    static constexpr uint16_t kMaxPacketSize = 1024;
    static constexpr uint64_t kMaxCoapResponseSize = 1048576;

    static std::shared_ptr<Connection> create(context::Context& context);
    explicit Connection(context::Context& context);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const util::RandomId& getConnectionId() const { return options_.connectionId; }
    bool isStopped() const { return stopped_; }
    int getState() const { return state_; }

    // Factories; they do not look at the connection's state.
    std::shared_ptr<coap::CoapRequest> createCoapRequest(int method, const std::string& path);
    std::shared_ptr<streaming::Stream> createStream();
    // A new tunnel of the connection's tunnel registry.
    std::shared_ptr<tunnel::TcpTunnel> createTcpTunnel();
    // Made by the connection's tunnel registry, which keeps it until it is stopped.
    std::shared_ptr<tunnel::UdpTunnel> createUdpTunnel();

    // Options; every setter but getOptions is refused once connect has started.
    boost::system::error_code setProductId(const std::string& v) { return setText(options_.productId, v); }
    boost::system::error_code setDeviceId(const std::string& v) { return setText(options_.deviceId, v); }
    boost::system::error_code setServerUrl(const std::string& v) { return setText(options_.serverUrl, v); }
    boost::system::error_code setServerKey(const std::string& v) { return setText(options_.serverKey, v); }
    boost::system::error_code setServerJwtToken(const std::string& v) { return setText(options_.serverJwtToken, v); }
    boost::system::error_code setServerConnectToken(const std::string& v)
    {
        return setText(options_.serverConnectToken, v);
    }
    boost::system::error_code setApplicationName(const std::string& v) { return setText(options_.appName, v); }
    boost::system::error_code setApplicationVersion(const std::string& v) { return setText(options_.appVersion, v); }
    boost::system::error_code setPrivateKey(const std::string& pem);
    boost::system::error_code setCertificate(const std::string& pem);
    boost::system::error_code setOptions(const std::string& json);
    boost::system::error_code getOptions(std::string& json) const;
    const ConnectionOptions& options() const { return options_; }

    // Fingerprints and the type of the active channel.
    boost::system::error_code getClientFingerprint(std::string& hex) const;
    boost::system::error_code getClientFingerprint(std::vector<uint8_t>& bytes) const;
    boost::system::error_code getDeviceFingerprint(Fingerprint& fingerprint) const;
    boost::system::error_code getDeviceFingerprint(std::vector<uint8_t>& bytes) const;
    boost::system::error_code getDeviceFingerprint(std::string& hex) const;
    boost::system::error_code getType(int& type) const;

    // Per-path outcomes of the connect: local (mDNS), remote (relays), direct candidates.
    boost::system::error_code getLocalChannelError() const { return sequence_->local().error(); }
    boost::system::error_code getRemoteChannelError() const { return sequence_->remote().error(); }
    boost::system::error_code getDirectCandidatesChannelError() const { return sequence_->direct().error(); }

    // Connect, close, stop.
    void connect(Completion completion);
    void asyncClose(Completion completion);
    void stop() override;

    // Direct candidates.
    boost::system::error_code enableDirectCandidates();
    boost::system::error_code addDirectCandidate(const std::string& host, uint16_t port);
    boost::system::error_code endOfDirectCandidates();

    void asyncPasswordAuthenticate(const std::string& username, const std::string& password, Completion completion);

    // Events.
    void addConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener);
    void removeConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener);
    void handleConnectionEvent(ConnectionEvent event) override;

    // Routing.
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override;
    void handleData(std::span<const uint8_t> data) override;

    // Carrier faces of the CoAP client and the stream layer.
    void asyncSendCoap(std::span<const uint8_t> data, coap::CoapConnection::SendHandler handler) override;
    void asyncSendStreaming(std::span<const uint8_t> data,
                            streaming::StreamingConnection::SendHandler handler) override;
    bool isConnected() override { return state_ == CONNECTED; }
    uint16_t maxPacketSize() override { return kMaxPacketSize; }

    uint8_t nextChannelId() { return sequence_->nextChannelId(); }

    // For tests and the API layer.
    const std::shared_ptr<ConnectionDtls>& getDtls() const { return dtls_; }
    const std::shared_ptr<Datagrams>& getDatagrams() const { return datagrams_; }
    const StunServerInfo& getStunServer() const { return sequence_->remote().stunServer(); }

private:
    void init();
    boost::system::error_code setText(std::string& field, const std::string& value);
    void post(Completion completion, boost::system::error_code ec);
    void routeApplicationData(std::span<const uint8_t> data);
    void onConnected();
    void onClosed();

    boost::asio::io_context& io_;
    std::shared_ptr<ConnectionDtls> dtls_;
    std::shared_ptr<streaming::Streaming> streaming_;
    std::shared_ptr<tunnel::Tunnelling> tunnelling_;
    std::shared_ptr<Datagrams> datagrams_;
    ConnectionOptions options_;
    std::shared_ptr<rendezvous::Rendezvous> rendezvous_;
    context::Context& context_;
    std::shared_ptr<coap::CoapClient> coapClient_;
    std::shared_ptr<ConnectSequence> sequence_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker objectTracker_;
    Completion closeCompletion_;
    bool stopped_ = false;
    int state_ = CREATED;
    ConnectionEventsListeners listeners_;
    std::shared_ptr<PasswordAuthenticate> passwordAuthenticate_;
};

} // namespace velto::connection
