#pragma once
// The client's object for one connection to one device: options, the connect
// sequence over remote, local (mDNS) and direct candidates, routing of the
// connection's packets and decrypted data, events, and password
// authentication. Core thread only; registered in the core context under its
// connection id from creation until it stops.

#include "client_relay.hpp"
#include "connection_data_dispatcher.hpp"
#include "connection_dtls.hpp"
#include "connection_events_listener.hpp"
#include "connection_options.hpp"
#include "datagrams.hpp"
#include "relay_channel_candidate.hpp"

#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/coap_connection.hpp>
#include <context/context.hpp>
#include <mdns_cpp/velto_mdns.hpp>
#include <streaming_cpp/streaming.hpp>
#include <streaming_cpp/streaming_connection.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velto::rendezvous {
class Rendezvous;
}
namespace velto::tunnel {
class TcpTunnel;
class Tunnelling;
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
    static constexpr int kPingsPerCandidate = 4;
    static constexpr int64_t kPingIntervalMs = 500;
    static constexpr const char* kDefaultServerDomain = ".clients.velto.net";
    static constexpr const char* kDefaultStunHost = "stun.velto.net";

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
    boost::system::error_code getLocalChannelError() const { return localChannelError_; }
    boost::system::error_code getRemoteChannelError() const { return remoteChannelError_; }
    boost::system::error_code getDirectCandidatesChannelError() const { return directCandidatesChannelError_; }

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

    uint8_t nextChannelId() { return ++channelIdCounter_; }

    // For tests and the API layer.
    const std::shared_ptr<ConnectionDtls>& getDtls() const { return dtls_; }
    const std::shared_ptr<Datagrams>& getDatagrams() const { return datagrams_; }
    const StunServerInfo& getStunServer() const { return stunServer_; }

private:
    using Endpoint = boost::asio::ip::udp::endpoint;

    void init();
    boost::system::error_code setText(std::string& field, const std::string& value);
    void post(Completion completion, boost::system::error_code ec);
    void routeApplicationData(std::span<const uint8_t> data);
    void notifyConnectionEventsListeners(ConnectionEvent event);
    void onConnected();
    void onClosed();

    // Connect sequence.
    void checkConnectProgress();
    void onConnectTimeout(const boost::system::error_code& ec);
    void startRendezvousConnection();

    // Remote attempt.
    // Both attempts need the product and device ids; a missing one is logged
    // and becomes the attempt's error.
    bool hasDeviceIds(boost::system::error_code& attemptError);
    void addRelayCandidates();
    void addRelayChannels(const boost::system::error_code& ec, std::vector<std::shared_ptr<ClientRelay>> channels,
                          std::optional<StunServerInfo> stunServer);
    void remoteConnectDone();

    // Local attempt.
    void localConnect();
    void startMdnsQuery();
    void startGetMdnsResult();
    bool handleMdnsResult(const mdns::VeltoMdnsServiceItem& item);
    void localConnectDone();
    void addDirectChannel(const std::shared_ptr<rendezvous::P2pSocket>& socket, const Endpoint& endpoint);

    // Direct candidates.
    void handleResolvedDirectCandidate(const boost::system::error_code& ec, const std::string& host, uint16_t port,
                                       const boost::asio::ip::udp::resolver::results_type& results);
    void directCandidateSendPing(const Endpoint& endpoint);
    void sendDirectCandidatePings();
    void startDirectCandidatePingTimer();
    bool isPingedDirectCandidate(const std::shared_ptr<Channel>& channel) const;
    void handleDirectCandidateAnswer(const std::shared_ptr<Channel>& channel);
    bool directCandidatesDone() const;

    uint8_t channelIdCounter_ = 0;
    boost::asio::io_context& io_;
    boost::asio::ip::udp::resolver resolver_;
    std::shared_ptr<ConnectionDtls> dtls_;
    std::shared_ptr<streaming::Streaming> streaming_;
    std::shared_ptr<tunnel::Tunnelling> tunnelling_;
    std::shared_ptr<Datagrams> datagrams_;
    ConnectionOptions options_;
    std::shared_ptr<rendezvous::Rendezvous> rendezvous_;
    context::Context& context_;
    std::vector<std::shared_ptr<ClientRelay>> relayChannels_;
    std::shared_ptr<coap::CoapClient> coapClient_;
    boost::asio::steady_timer mdnsTimer_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker objectTracker_;
    Completion connectCompletion_;
    Completion closeCompletion_;
    std::shared_ptr<RelayChannelCandidate> relayChannelCandidate_;
    bool stopped_ = false;
    bool localAttemptFinished_ = true;
    bool remoteAttemptFinished_ = true;
    int state_ = CREATED;
    std::set<std::shared_ptr<ConnectionEventsListener>> listeners_;
    std::shared_ptr<mdns::VeltoMdnsQuery> mdnsQuery_;
    boost::system::error_code localChannelError_;
    boost::system::error_code remoteChannelError_;
    boost::system::error_code directCandidatesChannelError_;
    std::shared_ptr<PasswordAuthenticate> passwordAuthenticate_;
    bool directCandidatesEnabled_ = false;
    bool directCandidateAnswered_ = false;
    bool endOfDirectCandidates_ = true;
    int64_t pingInterval_ = kPingIntervalMs;
    boost::asio::steady_timer pingTimer_;
    int pingsPerCandidate_ = kPingsPerCandidate;
    int32_t pendingResolves_ = 0;
    // Ordered IPv4 before IPv6, then by address and port (operator< of endpoints).
    std::map<Endpoint, int32_t> directCandidates_;
    StunServerInfo stunServer_;
    boost::asio::steady_timer connectTimer_;
};

} // namespace velto::connection
