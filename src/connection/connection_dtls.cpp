/*
 * Runs the secured link of one connection over a changing set of channels. An engine does the DTLS
 * work: it starts as a client when a connect has been requested and a first channel exists, and is
 * replaced by a server engine if the peer's first answer is a Client Hello. The channel that
 * brought the deciding answer becomes the active one; until then, records go out on every channel.
 * Outgoing records get a connection packet header in front, and incoming ones lose it before the
 * engine sees them. Decrypted data and events go up to the connection through a weak reference.
 * Once connected, a timer compares traffic counts, sends keep alive requests and aborts a dead
 * link.
 */
#include "connection_dtls.hpp"

#include "connection_dtls_cli.hpp"
#include "connection_dtls_srv.hpp"
#include "connection_error.hpp"

#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/key_material.hpp>
#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <random>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection_dtls";
// The check on the first answer reads packet[16] and packet[29], so anything shorter than this is
// judged by zeros and dropped.
constexpr std::size_t kMinFirstAnswer = 31;
constexpr uint8_t kContentAlert = 21;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kHelloVerifyRequest = 3;
constexpr uint8_t kConnectionPacket = 0xF0;

KeepAliveSettings initialKeepAliveSettings()
{
    // Spread the ticks of links created together until the connection configures them.
    std::random_device device;
    std::mt19937 generator(device());
    // Both ends are included, so the retry interval lies between 1800 and 2200; a draw of 250
    // gives 2050.
    std::uniform_int_distribution<int64_t> jitter(0, 400);
    return KeepAliveSettings{30000, 1800 + jitter(generator), 15};
}

// The link's events as the connection names them.
ConnectionEvent toConnectionEvent(DtlsChannelDispatcher::DtlsEvent event)
{
    switch (event) {
        case DtlsChannelDispatcher::DtlsEvent::CONNECTED: return ConnectionEvent::CONNECTED;
        case DtlsChannelDispatcher::DtlsEvent::CLOSED: return ConnectionEvent::CLOSED;
    }
    // Reached only by a value outside the enum, which is then treated as the end of the link.
    return ConnectionEvent::CLOSED;
}

} // namespace

// Without timers of its own from the caller, the link uses steady ones on the io context. Engines
// made later share the same timers.
ConnectionDtls::ConnectionDtls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                               const util::RandomId& connectionId, std::weak_ptr<ConnectionDataDispatcher> connection,
                               std::shared_ptr<LinkTimers> timers)
    : io_(io),
      timers_(timers ? std::move(timers) : LinkTimers::steady(io)),
      keepAlive_(initialKeepAliveSettings()),
      keepAliveTimer_(timers_->makeTimer()),
      connectionId_(connectionId),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::ConnectionDtls"),
      connection_(std::move(connection))
{
}

ConnectionDtls::~ConnectionDtls() = default;

// Accepts a certificate only if a fingerprint can be computed from it. On failure the earlier
// certificate stays; on success text and parsed form change together, as makeEngine passes both
// on.
boost::system::error_code ConnectionDtls::setCertificate(const std::string& pem)
{
    X509Ptr certificate = parseCertificate(pem);
    bool usable = certificate && fingerprintFromCertificate(certificate.get());
    // OpenSSL keeps its errors in a queue per thread. What a failed parse leaves there could be
    // taken for the error of a later, unrelated TLS call.
    ERR_clear_error();
    if (!usable) {
        VELTO_LOG_ERROR(logger_, kModule, "The certificate gives no fingerprint; it is not used");
        return DtlsError::parse_public_key_failed;
    }
    certificate_ = pem;
    parsedCertificate_ = std::move(certificate);
    return DtlsError::ok;
}

// Follows the same rule as setCertificate: a key without a fingerprint is refused and the previous
// one is kept. It is not compared with the certificate here.
boost::system::error_code ConnectionDtls::setPrivateKey(const std::string& pem)
{
    EvpPkeyPtr key = parsePrivateKey(pem);
    bool usable = key && fingerprintFromPublicKey(key.get());
    ERR_clear_error();
    if (!usable) {
        VELTO_LOG_ERROR(logger_, kModule, "The private key gives no fingerprint; it is not used");
        return DtlsError::parse_private_key_failed;
    }
    privateKey_ = pem;
    parsedPrivateKey_ = std::move(key);
    return DtlsError::ok;
}

// Unusable values leave the current settings in force. A timer already armed is not rearmed; the
// new values count from the next time it is armed.
void ConnectionDtls::setKeepAliveSettings(const KeepAliveSettings& settings)
{
    if (!KeepAlive::usable(settings)) {
        VELTO_LOG_WARN(logger_, kModule,
                       "Ignoring keep alive settings interval {} retry interval {} max retries {}: the intervals "
                       "must not be negative and the retry interval must be greater than 0",
                       settings.interval, settings.retryInterval, settings.maxRetries);
        return;
    }
    keepAlive_.settings = settings;
}

// Gives an engine everything it needs before it runs. Keys are passed at this point only, so a
// certificate or key set afterwards reaches just the engines made later, such as the server engine
// after a role switch.
template <typename Engine>
std::shared_ptr<ConnectionDtlsImpl> ConnectionDtls::makeEngine()
{
    std::shared_ptr<DtlsChannelDispatcher> self = shared_from_this();
    auto engine = std::make_shared<Engine>(io_, timers_, logger_, self);
    engine->setParsedKeys(certificate_, parsedCertificate_, privateKey_, parsedPrivateKey_);
    engine->setHelloTimeout(helloTimeout_);
    return engine;
}

// With no channel yet, the request is only remembered and ok is returned; addChannel then starts
// the engine when the first channel arrives.
boost::system::error_code ConnectionDtls::connect()
{
    auto self = shared_from_this();
    engine_ = makeEngine<ConnectionDtlsCli>();
    connectRequested_ = true;
    if (!channels_.empty()) {
        return engine_->connect();
    }
    return CommonError::ok;
}

// Does the engine's preparation ahead of the first channel. If a channel already exists, connect()
// has started the engine and there is nothing left to prepare.
void ConnectionDtls::prepareSoon()
{
    if (!engine_ || !channels_.empty()) {
        return;
    }
    // Weak, since a role switch may replace the engine before the posted handler runs, and a
    // discarded engine need not be prepared.
    std::weak_ptr<ConnectionDtlsImpl> weak = engine_;
    boost::asio::post(io_, [weak]() {
        if (auto engine = weak.lock()) {
            engine->prepare();
        }
    });
}

void ConnectionDtls::addChannel(std::shared_ptr<Channel> channel)
{
    if (!channel) {
        return;
    }
    channels_.insert(std::move(channel));
    // Only the first channel starts the engine. Later ones just join the set, which asyncSendData
    // uses while no channel is active.
    if (connectRequested_ && engine_ && channels_.size() == 1) {
        // An engine that already runs refuses a second connect; that is fine.
        engine_->connect();
    }
}

// Moves the link to another path. Setting the same channel again is silent, so listeners hear
// CHANNEL_CHANGED only for a real change.
void ConnectionDtls::setActiveChannel(std::shared_ptr<Channel> channel)
{
    if (channel == activeChannel_) {
        return;
    }
    emitEvent(ConnectionEvent::CHANNEL_CHANGED);
    activeChannel_ = std::move(channel);
}

// Sends application data, which needs a chosen path: before a channel is active it is refused, not
// spread over all channels as asyncSendData does.
void ConnectionDtls::asyncSend(std::span<const uint8_t> data, Completion completion)
{
    if (!activeChannel_ || !engine_) {
        complete(completion, DtlsError::invalid_state);
        return;
    }
    engine_->asyncSend(activeChannel_, data, std::move(completion));
}

// Takes one packet from a channel, header included. While the engine waits for its first answer,
// the packet's first record decides the role and the active channel; afterwards packets are only
// filtered and passed on.
void ConnectionDtls::handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet)
{
    if (packet.size() < kHeaderSize || !engine_) {
        return;
    }
    auto self = shared_from_this();
    if (engine_->getState() == ConnectionDtlsImpl::STATE_CONNECTING) {
        // The record starts at byte 16, after the connection header, with its content type. The
        // DTLS record header is 13 bytes long, so the handshake type is at 16 + 13 = 29.
        uint8_t contentType = packet.size() >= kMinFirstAnswer ? packet[16] : 0;
        uint8_t handshakeType = packet.size() >= kMinFirstAnswer ? packet[29] : 0;
        if (contentType == kContentAlert ||
            (contentType == kContentHandshake &&
             (handshakeType == kServerHello || handshakeType == kHelloVerifyRequest))) {
            // The first channel to bring an alert, a Server Hello or a Hello Verify Request wins.
            // The packet still goes to the engine below.
            activeChannel_ = channel;
        } else if (contentType == kContentHandshake && handshakeType == kClientHello) {
            VELTO_LOG_TRACE(logger_, kModule, "Got Client Hello. Switching to server mode");
            // The peer acts as client, so this side must answer as server. The client engine is
            // stopped before its replacement is made, and the new engine receives this same Client
            // Hello at the end of the method.
            engine_->stop();
            engine_ = makeEngine<ConnectionDtlsSrv>();
            engine_->connect();
            activeChannel_ = channel;
        } else {
            VELTO_LOG_TRACE(logger_, kModule, "dropping unexpected first packet on channel: {}",
                            channel ? channel->getName() : std::string());
            return;
        }
    } else if (packet.size() == kHeaderSize) {
        // A packet of just the header carries no record, and the engine gets it as an empty one.
        // Such a packet is too short to be a first answer, so it is dropped while connecting.
        engine_->handlePacket(channel, {});
        return;
    }
    // While the handshake runs only the active channel's records count.
    if (engine_->getState() == ConnectionDtlsImpl::STATE_HANDSHAKING && channel && activeChannel_ &&
        channel->getChannelId() != activeChannel_->getChannelId()) {
        VELTO_LOG_TRACE(logger_, kModule, "dropping packet with channelId: {}",
                        static_cast<unsigned>(channel->getChannelId()));
        return;
    }
    // The engine sees the record alone: of a packet of 120 bytes it gets the last 104.
    engine_->handlePacket(channel, packet.subspan(kHeaderSize));
}

// Carries a finished record with room for the header in front. Until a channel is active it goes
// to all of them, as it is not yet known which path answers.
void ConnectionDtls::asyncSendData(Buffer packet, Completion completion)
{
    if (!packet || packet->size() < kHeaderSize) {
        complete(completion, DtlsError::invalid_state);
        return;
    }
    if (activeChannel_) {
        sendOnChannel(activeChannel_, std::move(packet), std::move(completion));
        return;
    }
    asyncDoSendDataOnAllChannels(channels_, std::move(packet), std::move(completion));
}

void ConnectionDtls::asyncSendDataOnChannel(const std::shared_ptr<Channel>& channel, Buffer packet,
                                            Completion completion)
{
    if (!channel || !packet || packet->size() < kHeaderSize) {
        complete(completion, DtlsError::invalid_state);
        return;
    }
    sendOnChannel(channel, std::move(packet), std::move(completion));
}

void ConnectionDtls::sendOnChannel(const std::shared_ptr<Channel>& channel, Buffer packet, Completion completion)
{
    // The one writer of the connection packet header, into the 16 bytes the
    // DTLS engine leaves in front of each record.
    (*packet)[0] = kConnectionPacket;
    // The id fills the space between the type at byte 0 and the channel id at byte 15, which is
    // room for 14 bytes.
    std::copy(connectionId_.begin(), connectionId_.end(), packet->begin() + 1);
    (*packet)[15] = channel->getChannelId();
    std::span<const uint8_t> bytes(*packet);
    auto self = shared_from_this();
    // The channel gets only a view of the bytes, so the callback holds the buffer until the send
    // has ended.
    channel->asyncSend(bytes, [self, packet, completion = std::move(completion)](const boost::system::error_code& ec) {
        complete(completion, ec);
    });
}

// Works on its own copy of the set, so channels added during the run are not included. Each step
// sends on one channel and goes on with the rest from the completion.
void ConnectionDtls::asyncDoSendDataOnAllChannels(ChannelSet channels, Buffer packet, Completion completion)
{
    // The end of the run, and also the answer for a set that was empty from the start. The result
    // is ok even if sends failed, since a path that does not work is expected here.
    if (channels.empty()) {
        complete(completion, DtlsError::ok);
        return;
    }
    std::shared_ptr<Channel> channel = *channels.begin();
    channels.erase(channels.begin());
    // One buffer serves every channel, so the sends run one after another.
    auto self = shared_from_this();
    // The header is rewritten for each channel: with ids 1, 2 and 3, byte 15 of the same buffer
    // takes each value in turn. Overlapping sends would put a wrong id on a packet still under
    // way.
    sendOnChannel(channel, packet,
                  [self, rest = std::move(channels), packet, completion = std::move(completion)](
                      const boost::system::error_code&) mutable {
                      self->asyncDoSendDataOnAllChannels(std::move(rest), std::move(packet), std::move(completion));
                  });
}

void ConnectionDtls::onDtlsData(std::span<const uint8_t> data)
{
    if (auto connection = connection_.lock()) {
        connection->handleData(data);
    }
}

void ConnectionDtls::onDtlsEvent(DtlsEvent event)
{
    // The connection hears the event first, then the link acts on it.
    auto self = shared_from_this();
    emitEvent(toConnectionEvent(event));
    if (event == DtlsEvent::CONNECTED) {
        startKeepAlive();
    }
}

// Arms the timer for a single tick. keepAliveTick calls this again where the link should go on, so
// leaving that call out ends the keep alive. The timer holds the link weakly and does not prolong
// its life.
void ConnectionDtls::startKeepAlive()
{
    if (keepAlive_.waitRetryInterval(timers_->now())) {
        return;
    }
    std::weak_ptr<ConnectionDtls> weak = weak_from_this();
    keepAliveTimer_->arm(*keepAlive_.nextTimeout(), [weak]() {
        if (auto self = weak.lock()) {
            self->keepAliveTick();
        }
    });
}

void ConnectionDtls::stopKeepAlive()
{
    keepAlive_.stop();
    keepAliveTimer_->cancel();
}

void ConnectionDtls::keepAliveTick()
{
    if (!engine_) {
        return;
    }
    // The decision rests on how many packets the engine has received and sent so far, so ordinary
    // traffic is taken into account as well as the requests sent here.
    switch (keepAlive_.advance(engine_->getReceivedCount(), engine_->getSentCount())) {
        case KeepAliveResult::Ok:
            startKeepAlive();
            break;
        case KeepAliveResult::SendRequest: {
            VELTO_LOG_TRACE(logger_, kModule, "sending KA: {}", keepAliveSequence_);
            auto request = KeepAlive::makeRequest(keepAliveSequence_);
            auto self = shared_from_this();
            // Holds the request until the send is over, because the engine is given only a view of
            // it. The next tick is armed from here, after the send; a failed send also uses up a
            // sequence number and lets the ticks go on.
            Completion done = [self, request](const boost::system::error_code& sendError) {
                if (sendError) {
                    VELTO_LOG_TRACE(self->logger_, kModule, "Could not send keep alive: {}", sendError.message());
                }
                self->startKeepAlive();
                self->keepAliveSequence_++;
            };
            if (activeChannel_) {
                engine_->asyncSend(activeChannel_, *request, std::move(done));
            } else {
                // Without an active channel the completion is run by hand, as otherwise the timer
                // would not be armed again.
                done(DtlsError::invalid_state);
            }
            break;
        }
        case KeepAliveResult::Dead:
            // The peer has not answered for too long. No new tick is armed; the engine is told to
            // give up.
            engine_->abort();
            break;
        case KeepAliveResult::Stopped:
            break;
    }
}

void ConnectionDtls::emitEvent(ConnectionEvent event)
{
    if (auto connection = connection_.lock()) {
        connection->handleConnectionEvent(event);
    }
}

// Asks the engine to close and returns its answer, or ok when there was never an engine. The
// channels stay in place, unlike in stop(), and the keep alive ends whatever the engine answers.
boost::system::error_code ConnectionDtls::close()
{
    boost::system::error_code ec = CommonError::ok;
    if (engine_) {
        ec = engine_->close();
    }
    stopKeepAlive();
    return ec;
}

// The engine is stopped but not released, so getError and getDeviceFingerprint still answer
// afterwards; onClosed in the connection reads the error at this stage.
void ConnectionDtls::stop()
{
    if (engine_) {
        engine_->stop();
    }
    stopKeepAlive();
    channels_.clear();
}

// Gives no_value until connect() has made an engine, which keeps "nothing has run yet" apart from
// an error of the link.
boost::system::error_code ConnectionDtls::getError() const
{
    return engine_ ? engine_->getError() : make_error_code(ConnectionError::no_value);
}

std::optional<Fingerprint> ConnectionDtls::getDeviceFingerprint() const
{
    return engine_ ? engine_->getDeviceFingerprint() : std::nullopt;
}

} // namespace velto::connection
