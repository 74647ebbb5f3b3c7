#include "connection.hpp"

#include "connection_error.hpp"
#include "password_authenticate.hpp"

#include <rendezvous/p2p_channel.hpp>
#include <rendezvous/rendezvous.hpp>
#include <tunnel/tcp_tunnel.hpp>
#include <tunnel/tunnelling.hpp>
#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection";
constexpr uint8_t kConnectionPacket = 0xF0;
constexpr uint8_t kControlPacket = 0xF1;
constexpr std::size_t kControlPacketSize = 17;
constexpr uint8_t kRendezvousAnswer = 2;
constexpr uint8_t kRendezvousCompletion = 3;
constexpr uint8_t kDirectCandidatePing = 4;
constexpr uint8_t kDirectCandidateAnswer = 5;
constexpr uint8_t kStreamData = 0x05;
constexpr uint8_t kDatagramData = 0x06;
constexpr uint8_t kCoapBit = 0x40;

bool isNoValue(const boost::system::error_code& ec)
{
    return ec == make_error_code(ConnectionError::no_value);
}

} // namespace

std::shared_ptr<Connection> Connection::create(context::Context& context)
{
    auto connection = std::make_shared<Connection>(context);
    connection->init();
    return connection;
}

Connection::Connection(context::Context& context)
    : io_(context.getIoContext()),
      resolver_(io_),
      context_(context),
      mdnsTimer_(io_),
      logger_(context.getLogger()),
      objectTracker_(logger_, "velto::connection::Connection"),
      localChannelError_(ConnectionError::no_value),
      remoteChannelError_(ConnectionError::no_value),
      directCandidatesChannelError_(ConnectionError::no_value),
      pingTimer_(io_),
      stunServer_{kDefaultStunHost, 3478},
      connectTimer_(io_)
{
}

Connection::~Connection() = default;

void Connection::init()
{
    auto self = shared_from_this();
    dtls_ = std::make_shared<ConnectionDtls>(io_, logger_, options_.connectionId,
                                             std::weak_ptr<ConnectionDataDispatcher>(self));

    streaming::StreamingConfig config;
    config.isClient = true;
    config.acceptPeerStreams = false;
    streaming_ = std::make_shared<streaming::Streaming>(io_, logger_,
                                                        std::static_pointer_cast<streaming::StreamingConnection>(self),
                                                        config);

    coapClient_ = std::make_shared<coap::CoapClient>(io_, logger_, std::static_pointer_cast<coap::CoapConnection>(self));
    coapClient_->setMaxResponseSize(kMaxCoapResponseSize);

    rendezvous_ = std::make_shared<rendezvous::Rendezvous>(io_, logger_, coapClient_, context_.getUdpSocket(), context_,
                                                           options_.connectionId);

    std::weak_ptr<Connection> weak = self;
    datagrams_ = std::make_shared<Datagrams>([weak](std::span<const uint8_t> packet, Datagrams::Completion completion) {
        auto connection = weak.lock();
        if (!connection) {
            if (completion) {
                completion(CommonError::stopped);
            }
            return;
        }
        connection->dtls_->asyncSend(packet, std::move(completion));
    });

    tunnelling_ = std::make_shared<tunnel::Tunnelling>(io_, weak, logger_);

    context_.addConnection(options_.connectionId, self);
    VELTO_LOG_DEBUG(logger_, kModule, "Created a new Connection with connectionId: {}",
                    util::toHex(options_.connectionId));
}

void Connection::post(Completion completion, boost::system::error_code ec)
{
    boost::asio::post(io_, [completion = std::move(completion), ec]() {
        if (completion) {
            completion(ec);
        }
    });
}

// ---- factories ----------------------------------------------------------

std::shared_ptr<coap::CoapRequest> Connection::createCoapRequest(int method, const std::string& path)
{
    return coapClient_->createRequest(method, path);
}

std::shared_ptr<streaming::Stream> Connection::createStream()
{
    return streaming_->createStream();
}

std::shared_ptr<tunnel::TcpTunnel> Connection::createTcpTunnel()
{
    return tunnelling_->createTcpTunnel();
}

// ---- options ------------------------------------------------------------

boost::system::error_code Connection::setText(std::string& field, const std::string& value)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    field = value;
    return CommonError::ok;
}

boost::system::error_code Connection::setPrivateKey(const std::string& pem)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    auto certificate = createSelfSignedCertificate(pem);
    if (!certificate || certificate->empty()) {
        return CommonError::invalid_argument;
    }
    // The link keeps its previous key when it refuses one; the options must
    // not then name a key the handshake would not use.
    if (dtls_->setPrivateKey(pem) || dtls_->setCertificate(*certificate)) {
        return CommonError::invalid_argument;
    }
    options_.privateKey = pem;
    options_.certificate = *certificate;
    options_.clientFingerprint = fingerprintFromCertificate(*certificate);
    return CommonError::ok;
}

boost::system::error_code Connection::setCertificate(const std::string& pem)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    options_.certificate = pem;
    // A certificate without a public key is refused by the link, which then
    // goes on with the one made from the private key.
    dtls_->setCertificate(pem);
    options_.clientFingerprint = fingerprintFromCertificate(pem);
    return CommonError::ok;
}

boost::system::error_code Connection::setOptions(const std::string& json)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    ConnectionOptions copy = options_;
    std::optional<std::string> privateKey;
    if (auto ec = applyOptionsJson(json, copy, privateKey, logger_)) {
        return ec;
    }
    if (privateKey) {
        if (auto ec = setPrivateKey(*privateKey)) {
            VELTO_LOG_ERROR(logger_, kModule, "invalid PrivateKey option");
            return ec;
        }
        copy.privateKey = options_.privateKey;
        copy.certificate = options_.certificate;
        copy.clientFingerprint = options_.clientFingerprint;
    }
    options_ = std::move(copy);
    return CommonError::ok;
}

boost::system::error_code Connection::getOptions(std::string& json) const
{
    json = optionsToJson(options_);
    return CommonError::ok;
}

// ---- fingerprints and type ------------------------------------------------

boost::system::error_code Connection::getClientFingerprint(std::string& hex) const
{
    if (!options_.clientFingerprint) {
        return CommonError::invalid_state;
    }
    hex = util::toHex(*options_.clientFingerprint);
    return CommonError::ok;
}

boost::system::error_code Connection::getClientFingerprint(std::vector<uint8_t>& bytes) const
{
    if (!options_.clientFingerprint) {
        return CommonError::invalid_state;
    }
    bytes.assign(options_.clientFingerprint->begin(), options_.clientFingerprint->end());
    return CommonError::ok;
}

boost::system::error_code Connection::getDeviceFingerprint(Fingerprint& fingerprint) const
{
    if (stopped_) {
        return CommonError::stopped;
    }
    if (state_ != CONNECTED) {
        return ConnectionError::not_connected;
    }
    auto fp = dtls_->getDeviceFingerprint();
    if (!fp) {
        return ConnectionError::no_value;
    }
    fingerprint = *fp;
    return CommonError::ok;
}

boost::system::error_code Connection::getDeviceFingerprint(std::vector<uint8_t>& bytes) const
{
    Fingerprint fp{};
    auto ec = getDeviceFingerprint(fp);
    if (!ec) {
        bytes.assign(fp.begin(), fp.end());
    }
    return ec;
}

boost::system::error_code Connection::getDeviceFingerprint(std::string& hex) const
{
    Fingerprint fp{};
    auto ec = getDeviceFingerprint(fp);
    if (!ec) {
        hex = util::toHex(fp);
    }
    return ec;
}

boost::system::error_code Connection::getType(int& type) const
{
    if (stopped_) {
        return CommonError::stopped;
    }
    auto active = dtls_->getActiveChannel();
    if (state_ != CONNECTED || !active) {
        return ConnectionError::not_connected;
    }
    type = active->getType();
    return CommonError::ok;
}

// ---- close and stop -------------------------------------------------------

void Connection::asyncClose(Completion completion)
{
    if (closeCompletion_) {
        post(std::move(completion), CommonError::operation_in_progress);
        return;
    }
    if (stopped_) {
        post(std::move(completion), CommonError::stopped);
        return;
    }
    if (!isConnected()) {
        post(std::move(completion), CommonError::not_connected);
        return;
    }
    auto ec = dtls_->close();
    if (ec == make_error_code(CommonError::closed)) {
        post(std::move(completion), CommonError::ok);
        return;
    }
    if (ec) {
        post(std::move(completion), ec);
        return;
    }
    closeCompletion_ = std::move(completion);
}

void Connection::stop()
{
    if (stopped_) {
        return;
    }
    auto self = shared_from_this();
    stopped_ = true;
    state_ = CLOSED;
    if (mdnsQuery_) {
        mdnsQuery_->stop();
    }
    connectTimer_.cancel();
    mdnsTimer_.cancel();
    pingTimer_.cancel();
    resolver_.cancel();
    context_.removeConnection(options_.connectionId);
    // A connected link reports CLOSED from here, while we are already stopped.
    dtls_->stop();
    for (auto& relay : relayChannels_) {
        relay->stop();
    }
    streaming_->stop();
    coapClient_->stop();
    rendezvous_->stop();
    tunnelling_->stop();
    datagrams_->stop();
    if (relayChannelCandidate_) {
        relayChannelCandidate_->stop();
    }
    if (connectCompletion_) {
        notifyConnectionEventsListeners(ConnectionEvent::CLOSED);
        std::exchange(connectCompletion_, nullptr)(CommonError::stopped);
    }
    auto listeners = listeners_;
    for (const auto& listener : listeners) {
        listener->connectionStopped();
    }
}

// ---- events -----------------------------------------------------------------

void Connection::addConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    if (listener) {
        listeners_.insert(std::move(listener));
    }
}

void Connection::removeConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    listeners_.erase(listener);
}

void Connection::notifyConnectionEventsListeners(ConnectionEvent event)
{
    // A listener may remove itself while it is told.
    auto listeners = listeners_;
    for (const auto& listener : listeners) {
        auto keep = listener;
        (*keep)(event);
    }
}

void Connection::handleConnectionEvent(ConnectionEvent event)
{
    auto self = shared_from_this();
    notifyConnectionEventsListeners(event);
    switch (event) {
        case ConnectionEvent::CONNECTED: onConnected(); break;
        case ConnectionEvent::CLOSED: onClosed(); break;
        default: break;
    }
}

void Connection::onConnected()
{
    // A connection is connected at most once; CONNECTED after a stop changes nothing.
    if (state_ != CONNECTING) {
        return;
    }
    // Connected before the completion runs, so that whoever it wakes can use the link.
    state_ = CONNECTED;
    if (connectCompletion_) {
        auto completion = std::exchange(connectCompletion_, nullptr);
        connectTimer_.cancel();
        completion(CommonError::ok);
    }
    VELTO_LOG_TRACE(logger_, kModule, "Connected to device");
    startRendezvousConnection();
}

void Connection::onClosed()
{
    if (connectCompletion_) {
        auto completion = std::exchange(connectCompletion_, nullptr);
        connectTimer_.cancel();
        auto ec = dtls_->getError();
        completion(isNoValue(ec) ? make_error_code(CommonError::closed) : ec);
    }
    if (closeCompletion_) {
        std::exchange(closeCompletion_, nullptr)(CommonError::ok);
    }
    for (auto& relay : relayChannels_) {
        relay->asyncClose([](const boost::system::error_code&) {});
    }
    coapClient_->stop();
    rendezvous_->stop();
    streaming_->stop();
    state_ = CLOSED;
    stop();
}

// ---- routing ----------------------------------------------------------------

void Connection::handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet)
{
    if (packet.empty()) {
        return;
    }
    auto self = shared_from_this();
    if (packet[0] == kConnectionPacket) {
        dtls_->handlePacket(std::move(channel), packet);
        return;
    }
    if (packet[0] != kControlPacket || packet.size() < kControlPacketSize) {
        return;
    }
    switch (packet[16]) {
        case kRendezvousAnswer:
        case kRendezvousCompletion: rendezvous_->handlePacket(packet, std::move(channel)); break;
        case kDirectCandidateAnswer:
            if (!directCandidateAnswered_) {
                handleDirectCandidateAnswer(channel);
            }
            break;
        default: break;
    }
}

void Connection::handleData(std::span<const uint8_t> data)
{
    routeApplicationData(data);
}

void Connection::routeApplicationData(std::span<const uint8_t> data)
{
    if (data.empty()) {
        return;
    }
    if (data[0] == kStreamData) {
        streaming_->handlePacket(data);
    } else if (data[0] == kDatagramData) {
        if (data.size() >= 3 && data[1] == 0x00 && data[2] == 0x01) {
            datagrams_->handlePacket(data.subspan(3));
        }
    } else if ((data[0] & kCoapBit) != 0) {
        coapClient_->handlePacket(data);
    }
}

void Connection::asyncSendCoap(std::span<const uint8_t> data, coap::CoapConnection::SendHandler handler)
{
    dtls_->asyncSend(data, std::move(handler));
}

void Connection::asyncSendStreaming(std::span<const uint8_t> data, streaming::StreamingConnection::SendHandler handler)
{
    dtls_->asyncSend(data, std::move(handler));
}

// ---- connect sequence ---------------------------------------------------------

void Connection::connect(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "Velto Client SDK Version: {}", util::getVersion());
    if (stopped_) {
        post(std::move(completion), CommonError::stopped);
        return;
    }
    if (options_.privateKey.empty()) {
        VELTO_LOG_ERROR(logger_, kModule, "Missing private key");
        post(std::move(completion), CommonError::invalid_state);
        return;
    }
    if (state_ != CREATED) {
        VELTO_LOG_ERROR(logger_, kModule, "Connection is not in a valid state for connect");
        post(std::move(completion), CommonError::invalid_state);
        return;
    }
    auto self = shared_from_this();
    state_ = CONNECTING;
    dtls_->setKeepAliveSettings(KeepAliveSettings{static_cast<int64_t>(options_.keepAliveInterval),
                                                  static_cast<int64_t>(options_.keepAliveRetryInterval),
                                                  options_.keepAliveMaxRetries});
    dtls_->setDtlsHelloTimeout(static_cast<int64_t>(options_.dtlsHelloTimeout));
    if (auto ec = dtls_->connect()) {
        post(std::move(completion), ec);
        return;
    }
    connectCompletion_ = std::move(completion);
    connectTimer_.expires_at(util::deadlineAfter(options_.connectTimeout));
    connectTimer_.async_wait([self](const boost::system::error_code& ec) { self->onConnectTimeout(ec); });
    remoteAttemptFinished_ = false;
    localAttemptFinished_ = false;
    addRelayCandidates();
    localConnect();
    if (directCandidatesEnabled_) {
        sendDirectCandidatePings();
        startDirectCandidatePingTimer();
    }
}

void Connection::checkConnectProgress()
{
    if (!directCandidatesDone() || !localAttemptFinished_ || !remoteAttemptFinished_) {
        return;
    }
    if (directCandidatesChannelError_ == make_error_code(CommonError::operation_in_progress)) {
        directCandidatesChannelError_ = CommonError::not_found;
    }
    if (state_ == CONNECTING && dtls_->isChannelsEmpty()) {
        auto self = shared_from_this();
        if (connectCompletion_) {
            auto completion = std::exchange(connectCompletion_, nullptr);
            connectTimer_.cancel();
            notifyConnectionEventsListeners(ConnectionEvent::CLOSED);
            completion(ConnectionError::no_channels);
        }
        stop();
    }
}

void Connection::onConnectTimeout(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (connectCompletion_) {
        auto completion = std::exchange(connectCompletion_, nullptr);
        VELTO_LOG_TRACE(logger_, kModule, "General Catch all Connect Timeout occured.");
        notifyConnectionEventsListeners(ConnectionEvent::CLOSED);
        completion(CommonError::timeout);
    }
    stop();
}

void Connection::startRendezvousConnection()
{
    int type = -1;
    if (getType(type) || type != Channel::RELAY || !options_.rendezvous) {
        return;
    }
    VELTO_LOG_TRACE(logger_, kModule, "starting rendezvous with stun server: {}:{}", stunServer_.host,
                    stunServer_.port);
    auto self = shared_from_this();
    rendezvous_->asyncRendedezvous(stunServer_.host, stunServer_.port,
                                   [self](const boost::system::error_code& ec, std::shared_ptr<Channel> channel) {
                                       if (ec || !channel) {
                                           return;
                                       }
                                       channel->setChannelId(self->nextChannelId());
                                       self->dtls_->setActiveChannel(channel);
                                   });
}

// ---- remote attempt -------------------------------------------------------------

bool Connection::hasDeviceIds(boost::system::error_code& attemptError)
{
    if (options_.productId.empty()) {
        VELTO_LOG_ERROR(logger_, kModule, "Missing product id");
        attemptError = CommonError::invalid_state;
        return false;
    }
    if (options_.deviceId.empty()) {
        VELTO_LOG_ERROR(logger_, kModule, "Missing device id");
        attemptError = CommonError::invalid_state;
        return false;
    }
    return true;
}

void Connection::addRelayCandidates()
{
    auto self = shared_from_this();
    auto done = [self]() { self->remoteConnectDone(); };
    if (!options_.remote || !hasDeviceIds(remoteChannelError_)) {
        boost::asio::post(io_, done);
        return;
    }
    if (options_.serverKey.empty() && options_.serverConnectToken.empty()) {
        VELTO_LOG_INFO(logger_, kModule,
                       "Remote connect not attempted. Server connect token or server key was not provided.");
        remoteChannelError_ = CommonError::invalid_state;
        boost::asio::post(io_, done);
        return;
    }
    if (options_.serverUrl.empty()) {
        // The credentials go to this host: a product id must not be able to name another one.
        if (!isHostNameLabel(options_.productId)) {
            VELTO_LOG_ERROR(logger_, kModule,
                            "The product id cannot be part of the default server URL; set a server URL");
            remoteChannelError_ = CommonError::invalid_argument;
            boost::asio::post(io_, done);
            return;
        }
        options_.serverUrl = "https://" + options_.productId + kDefaultServerDomain;
        VELTO_LOG_TRACE(logger_, kModule, "Empty server URL, using default: {}", options_.serverUrl);
    }
    remoteChannelError_ = CommonError::operation_in_progress;
    remoteAttemptFinished_ = false;
    std::weak_ptr<Connection> weak = self;
    relayChannelCandidate_ = std::make_shared<RelayChannelCandidate>(io_, logger_, options_, context_, [weak]() {
        if (auto connection = weak.lock()) {
            connection->handleConnectionEvent(ConnectionEvent::WAITING_FOR_ATTACH);
        }
    });
    relayChannelCandidate_->asyncCreateChannel(
        [self](const boost::system::error_code& ec, std::vector<std::shared_ptr<ClientRelay>> channels,
               std::optional<StunServerInfo> stunServer) {
            self->addRelayChannels(ec, std::move(channels), std::move(stunServer));
        });
}

void Connection::addRelayChannels(const boost::system::error_code& ec,
                                  std::vector<std::shared_ptr<ClientRelay>> channels,
                                  std::optional<StunServerInfo> stunServer)
{
    remoteChannelError_ = ec;
    if (stunServer) {
        stunServer_ = *stunServer;
    }
    for (auto& channel : channels) {
        if (!channel) {
            continue;
        }
        channel->setChannelId(nextChannelId());
        relayChannels_.push_back(channel);
        dtls_->addChannel(channel);
    }
    remoteConnectDone();
}

void Connection::remoteConnectDone()
{
    remoteAttemptFinished_ = true;
    checkConnectProgress();
}

// ---- local attempt ------------------------------------------------------------------

void Connection::localConnect()
{
    auto self = shared_from_this();
    auto done = [self]() { self->localConnectDone(); };
    if (!options_.local || !hasDeviceIds(localChannelError_)) {
        boost::asio::post(io_, done);
        return;
    }
    localChannelError_ = CommonError::operation_in_progress;
    mdnsTimer_.expires_at(util::deadlineAfter(options_.mdnsTimeout));
    mdnsTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) {
            self->localConnectDone();
        }
    });
    startMdnsQuery();
    startGetMdnsResult();
}

void Connection::startMdnsQuery()
{
    if (stopped_) {
        return;
    }
    std::string service = options_.scanLocalConnect
                              ? std::string("_velto._udp.local.")
                              : options_.productId + "-" + options_.deviceId + "._sub._velto._udp.local.";
    if (auto mdns = context_.getMdnsClient()) {
        mdnsQuery_ = mdns->query(service);
    }
}

void Connection::startGetMdnsResult()
{
    auto self = shared_from_this();
    if (!mdnsQuery_) {
        boost::asio::post(io_, [self]() { self->localConnectDone(); });
        return;
    }
    if (stopped_) {
        return;
    }
    mdnsQuery_->asyncWaitForItem([self](const boost::system::error_code& ec, const mdns::VeltoMdnsServiceItem& item) {
        if (ec || self->localAttemptFinished_) {
            return;
        }
        if (self->handleMdnsResult(item)) {
            self->localConnectDone();
        } else {
            self->startGetMdnsResult();
        }
    });
}

bool Connection::handleMdnsResult(const mdns::VeltoMdnsServiceItem& item)
{
    if (item.getAction() != mdns::VeltoMdnsServiceItem::ADDED &&
        item.getAction() != mdns::VeltoMdnsServiceItem::UPDATED) {
        return false;
    }
    auto txt = item.getTxtItems();
    auto value = [&txt](const char* key) {
        auto it = txt.find(key);
        return it == txt.end() ? std::string() : it->second;
    };
    if (value("productid") != options_.productId || value("deviceid") != options_.deviceId) {
        return false;
    }
    auto addresses = item.getAddresses();
    for (const auto& address : addresses) {
        Endpoint endpoint(address, item.getPort());
        VELTO_LOG_TRACE(logger_, kModule, "adding candidate: {}:{}", address.to_string(), item.getPort());
        addDirectChannel(context_.getUdpSocket(), endpoint);
        if (auto wifi = context_.getAndroidWifiUdpSocket()) {
            addDirectChannel(wifi, endpoint);
        }
        localChannelError_ = CommonError::ok;
    }
    return !addresses.empty();
}

void Connection::addDirectChannel(const std::shared_ptr<rendezvous::P2pSocket>& socket, const Endpoint& endpoint)
{
    if (!socket) {
        return;
    }
    auto channel = std::make_shared<rendezvous::P2pChannel>(io_, socket, endpoint);
    channel->setChannelId(nextChannelId());
    dtls_->addChannel(channel);
}

void Connection::localConnectDone()
{
    // Reached from the timer, the first matching answer or at once; only the first counts.
    if (localAttemptFinished_) {
        return;
    }
    auto self = shared_from_this();
    localAttemptFinished_ = true;
    mdnsTimer_.cancel();
    if (mdnsQuery_) {
        mdnsQuery_->stop();
    }
    if (localChannelError_ == make_error_code(CommonError::operation_in_progress)) {
        localChannelError_ = ConnectionError::not_found;
    }
    checkConnectProgress();
}

// ---- direct candidates ------------------------------------------------------------------

boost::system::error_code Connection::enableDirectCandidates()
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    directCandidatesEnabled_ = true;
    endOfDirectCandidates_ = false;
    directCandidatesChannelError_ = CommonError::operation_in_progress;
    return CommonError::ok;
}

boost::system::error_code Connection::addDirectCandidate(const std::string& host, uint16_t port)
{
    if (port == 0) {
        return CommonError::invalid_argument;
    }
    pendingResolves_++;
    auto self = shared_from_this();
    resolver_.async_resolve(host, std::to_string(port), boost::asio::ip::udp::resolver::all_matching,
                            [self, host, port](const boost::system::error_code& ec,
                                               const boost::asio::ip::udp::resolver::results_type& results) {
                                self->handleResolvedDirectCandidate(ec, host, port, results);
                            });
    return CommonError::ok;
}

void Connection::handleResolvedDirectCandidate(const boost::system::error_code& ec, const std::string& host,
                                               uint16_t port,
                                               const boost::asio::ip::udp::resolver::results_type& results)
{
    pendingResolves_--;
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "Cannot resolve {}, code: {}, message: {}", host, ec.value(), ec.message());
    } else {
        for (const auto& entry : results) {
            Endpoint endpoint = entry.endpoint();
            VELTO_LOG_TRACE(logger_, kModule, "Resolved {}:{} to {}:{}", host, port, endpoint.address().to_string(),
                            endpoint.port());
            if (directCandidates_.find(endpoint) == directCandidates_.end()) {
                directCandidates_[endpoint] = 0;
                if (state_ == CONNECTING) {
                    directCandidateSendPing(endpoint);
                }
            }
        }
    }
    checkConnectProgress();
}

boost::system::error_code Connection::endOfDirectCandidates()
{
    endOfDirectCandidates_ = true;
    checkConnectProgress();
    return CommonError::ok;
}

void Connection::directCandidateSendPing(const Endpoint& endpoint)
{
    auto ping = std::make_shared<std::array<uint8_t, kControlPacketSize>>();
    (*ping)[0] = kControlPacket;
    std::copy(options_.connectionId.begin(), options_.connectionId.end(), ping->begin() + 1);
    (*ping)[15] = 0;
    (*ping)[16] = kDirectCandidatePing;
    for (const auto& socket : {context_.getUdpSocket(), context_.getAndroidWifiUdpSocket()}) {
        if (socket) {
            socket->asyncSendPacket(*ping, endpoint, [ping](const boost::system::error_code&) {});
        }
    }
    directCandidates_[endpoint]++;
}

void Connection::sendDirectCandidatePings()
{
    for (auto& [endpoint, count] : directCandidates_) {
        if (count < pingsPerCandidate_) {
            directCandidateSendPing(endpoint);
        }
    }
}

void Connection::startDirectCandidatePingTimer()
{
    auto self = shared_from_this();
    pingTimer_.expires_at(util::deadlineAfter(static_cast<uint64_t>(pingInterval_)));
    pingTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || self->stopped_ || self->directCandidateAnswered_) {
            return;
        }
        self->sendDirectCandidatePings();
        self->checkConnectProgress();
        if (!self->stopped_ && !self->directCandidateAnswered_) {
            self->startDirectCandidatePingTimer();
        }
    });
}

bool Connection::isPingedDirectCandidate(const std::shared_ptr<Channel>& channel) const
{
    if (!directCandidatesEnabled_ || stopped_) {
        return false;
    }
    auto p2p = std::dynamic_pointer_cast<rendezvous::P2pChannel>(channel);
    if (!p2p) {
        return false;
    }
    auto from = util::toV4MappedEndpoint(p2p->getEndpoint());
    for (const auto& [endpoint, count] : directCandidates_) {
        if (count > 0 && util::toV4MappedEndpoint(endpoint) == from) {
            return true;
        }
    }
    return false;
}

void Connection::handleDirectCandidateAnswer(const std::shared_ptr<Channel>& channel)
{
    if (!isPingedDirectCandidate(channel)) {
        return;
    }
    channel->setChannelId(nextChannelId());
    dtls_->addChannel(channel);
    directCandidateAnswered_ = true;
    directCandidatesChannelError_ = CommonError::ok;
    checkConnectProgress();
}

bool Connection::directCandidatesDone() const
{
    if (!directCandidatesEnabled_ || directCandidateAnswered_) {
        return true;
    }
    if (pendingResolves_ > 0) {
        return false;
    }
    for (const auto& [endpoint, count] : directCandidates_) {
        if (count < pingsPerCandidate_) {
            return false;
        }
    }
    return endOfDirectCandidates_;
}

// ---- password authentication ------------------------------------------------------------

void Connection::asyncPasswordAuthenticate(const std::string& username, const std::string& password,
                                           Completion completion)
{
    if (stopped_) {
        completion(CommonError::stopped);
        return;
    }
    if (state_ != CONNECTED) {
        completion(ConnectionError::not_connected);
        return;
    }
    if (passwordAuthenticate_) {
        completion(CommonError::operation_in_progress);
        return;
    }
    auto self = shared_from_this();
    passwordAuthenticate_ = std::make_shared<PasswordAuthenticate>(self, username, password, logger_);
    passwordAuthenticate_->authenticate([self, completion = std::move(completion)](const boost::system::error_code& ec) {
        self->passwordAuthenticate_.reset();
        completion(ec);
    });
}

} // namespace velto::connection
