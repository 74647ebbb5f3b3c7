/*
 * Runs one DTLS connection as a state machine driven by received records, two timers and the
 * owner's calls. Each input goes through dtls_, and the records it produces are then taken out and
 * handed to the link: handshake records without naming a channel, application data and keep-alive
 * answers on the channel the caller gave. The state only moves forward, from CREATED towards
 * CLOSED. Keys must be set before prepare() or connect(), which copy them into the OpenSSL
 * options. Methods that raise events take a strong reference to the engine first, because a
 * receiver may drop the last one.
 */
#include "connection_dtls_engine.hpp"

#include "connection_dtls_cli.hpp"
#include "connection_dtls_srv.hpp"
#include "connection_error.hpp"

#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/keep_alive.hpp>
#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>

#include <chrono>

namespace velto::connection {

// Filled by position, so the values must follow the field order of Role. The first one also
// decides in connect() which side speaks first.
const ConnectionDtlsEngine::Role ConnectionDtlsCli::kRole = {0, "device", "connection_dtls_cli",
                                                             "velto::ConnectionDtlsCli"};
const ConnectionDtlsEngine::Role ConnectionDtlsSrv::kRole = {1, "", "connection_dtls_srv",
                                                             "velto::ConnectionDtlsSrv"};

// The initializers depend on the declaration order of the members: timers_ is set before the two
// timers made from it, and dtls_ copies logger before logger_ moves it away. error_ starts as
// no_value and is replaced only by a hello timeout or an internal error of the device.
ConnectionDtlsEngine::ConnectionDtlsEngine(const Role& role, boost::asio::io_context& io,
                                           std::shared_ptr<LinkTimers> timers, std::shared_ptr<log::Logger> logger,
                                           const std::shared_ptr<DtlsChannelDispatcher>& link)
    : role_(role),
      io_(io),
      timers_(std::move(timers)),
      dtls_(logger, role.module),
      helloTimer_(timers_->makeTimer()),
      retransmissionTimer_(timers_->makeTimer()),
      logger_(std::move(logger)),
      tracker_(logger_, role.tracker),
      link_(link),
      error_(ConnectionError::no_value)
{
}

ConnectionDtlsEngine::~ConnectionDtlsEngine() = default;

boost::system::error_code ConnectionDtlsEngine::setCertificate(const std::string& pem)
{
    certificate_ = pem;
    parsedCertificate_ = parseCertificate(pem);
    if (!parsedCertificate_) {
        logOpenSSLError(logger_, role_.module, "parse certificate");
        return DtlsError::init_failed;
    }
    return DtlsError::ok;
}

boost::system::error_code ConnectionDtlsEngine::setPrivateKey(const std::string& pem)
{
    privateKey_ = pem;
    parsedPrivateKey_ = parsePrivateKey(pem);
    if (!parsedPrivateKey_) {
        logOpenSSLError(logger_, role_.module, "parse private key");
        return DtlsError::init_failed;
    }
    return DtlsError::ok;
}

// Nothing is parsed or checked here: text and object must belong together, since prepare() passes
// both on.
void ConnectionDtlsEngine::setParsedKeys(const std::string& certificatePem, std::shared_ptr<X509> certificate,
                                         const std::string& privateKeyPem, std::shared_ptr<EVP_PKEY> privateKey)
{
    certificate_ = certificatePem;
    parsedCertificate_ = std::move(certificate);
    privateKey_ = privateKeyPem;
    parsedPrivateKey_ = std::move(privateKey);
}

// Does nothing when a preparation is already waiting or connect() has gone ahead. The outcome
// stays in prepareError_ until connect() reports it.
void ConnectionDtlsEngine::prepare()
{
    if (state_ != STATE_CREATED || prepared_) {
        return;
    }
    OpenSSLDtlsOptions options;
    options.role = role_.opensslRole;
    options.sni = role_.sni;
    options.certificate = certificate_;
    options.privateKey = privateKey_;
    options.parsedCertificate = parsedCertificate_;
    options.parsedPrivateKey = parsedPrivateKey_;
    options.alpnProtocols = {kAlpn};
    options.cipherList = kCipherList;
    options.groupList = kDeviceKeyExchangeGroups;
    prepareError_ = dtls_.setup(options);
    prepared_ = true;
}

// A failed preparation leaves the state at CREATED, so connect() may be called again; after a
// success it returns invalid_state. An ok means only that the handshake has begun: a later failure
// arrives as a CLOSED event.
boost::system::error_code ConnectionDtlsEngine::connect()
{
    if (state_ != STATE_CREATED) {
        return CommonError::invalid_state;
    }
    auto self = weak_from_this().lock();
    VELTO_LOG_TRACE(logger_, role_.module, "connecting to device");
    prepare();
    // A failed preparation is tried afresh by the next connect.
    prepared_ = false;
    if (prepareError_) {
        return prepareError_;
    }
    // Set before the first handshake step, whose result may already move the state on.
    state_ = STATE_CONNECTING;
    armHelloTimer();
    // The client has to speak first, so it runs one step without input to produce its ClientHello.
    // The null channel and empty record keep the state at CONNECTING and the hello timer running.
    // A server waits for the peer's record instead.
    if (role_.opensslRole != 1) {
        handleHandshakePacket(nullptr, {});
    }
    return CommonError::ok;
}

void ConnectionDtlsEngine::armHelloTimer()
{
    auto deadline = util::deadlineAfter(timers_->now(), std::chrono::milliseconds(helloTimeout_));
    // Weak: the timer is our member, and a released engine must not end the link later.
    std::weak_ptr<ConnectionDtlsEngine> weak = weak_from_this();
    helloTimer_->arm(deadline, [weak]() {
        auto engine = weak.lock();
        // A failed handshake step or abort() leaves this timer armed, so it can fire on an engine
        // that is already closed.
        if (!engine || engine->state_ == STATE_CLOSED) {
            return;
        }
        VELTO_LOG_TRACE(engine->logger_, engine->role_.module, "DTLS hello packet timeout");
        // Stored before abort() raises CLOSED, so a receiver that asks for the error finds the
        // timeout.
        engine->error_ = CommonError::timeout;
        engine->abort();
    });
}

// Follows OpenSSL's own resend deadline. It is called after every handshake step, since each step
// can set, move or clear that deadline.
void ConnectionDtlsEngine::armRetransmissionTimer()
{
    auto deadline = dtls_.nextTimeout();
    if (!deadline) {
        retransmissionTimer_->cancel();
        return;
    }
    std::weak_ptr<ConnectionDtlsEngine> weak = weak_from_this();
    retransmissionTimer_->arm(*deadline, [weak]() {
        if (auto engine = weak.lock()) {
            engine->handleRetransmissionTimeout();
        }
    });
}

// Records that arrive in CREATED or CLOSED are dropped.
void ConnectionDtlsEngine::handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> record)
{
    if (state_ == STATE_CONNECTING || state_ == STATE_HANDSHAKING) {
        handleHandshakePacket(channel, record);
    } else if (state_ == STATE_CONNECTED) {
        auto self = weak_from_this().lock();
        handleDataPacket(channel, record);
    }
}

void ConnectionDtlsEngine::handleHandshakePacket(const std::shared_ptr<Channel>& channel,
                                                 std::span<const uint8_t> record)
{
    auto self = weak_from_this().lock();
    // The first non-empty record from a channel shows that the peer answers, which ends the hello
    // timeout. The call from connect() does not count as one.
    if (state_ == STATE_CONNECTING && !record.empty() && channel) {
        helloTimer_->cancel();
        state_ = STATE_HANDSHAKING;
    }
    handleHandshakeResult(dtls_.handshake(record, timers_->now()));
}

void ConnectionDtlsEngine::handleRetransmissionTimeout()
{
    if (state_ != STATE_CONNECTING && state_ != STATE_HANDSHAKING) {
        return;
    }
    auto self = weak_from_this().lock();
    VELTO_LOG_TRACE(logger_, role_.module, "Timeout");
    // Takes the same path as a received record, so a flight that OpenSSL repeats is sent and the
    // timer is armed for the next wait.
    handleHandshakeResult(dtls_.handleTimeout(timers_->now()));
}

void ConnectionDtlsEngine::handleHandshakeResult(OpenSSLDtlsResult result)
{
    // Must come before the events: a receiver may stop the engine, which cancels this timer, and
    // arming it afterwards would start it again.
    armRetransmissionTimer();
    switch (result) {
        case OpenSSLDtlsResult::Ok:
            // Set before the event, so a receiver can already call asyncSend() while handling
            // CONNECTED.
            state_ = STATE_CONNECTED;
            emitEvent(DtlsEvent::CONNECTED);
            handshakeSendData(nullptr);
            break;
        case OpenSSLDtlsResult::WantMore:
            handshakeSendData(nullptr);
            break;
        case OpenSSLDtlsResult::PeerInternalError:
            state_ = STATE_CLOSED;
            error_ = ConnectionError::device_internal_error;
            emitEvent(DtlsEvent::CLOSED);
            break;
        case OpenSSLDtlsResult::PeerClosed:
        case OpenSSLDtlsResult::Error:
            state_ = STATE_CLOSED;
            emitEvent(DtlsEvent::CLOSED);
            // An alert OpenSSL wrote still goes out.
            handshakeSendData(nullptr);
            break;
    }
}

// Passes each decrypted chunk on by kind: a keep-alive request is answered on the channel it came
// from, a keep-alive response ends here, and anything else goes to the link. Returning false from
// the callback ends the reading.
void ConnectionDtlsEngine::handleDataPacket(const std::shared_ptr<Channel>& channel, std::span<const uint8_t> record)
{
    OpenSSLDtlsResult result = dtls_.readEach(record, [&](std::span<const uint8_t> chunk) {
        if (state_ != STATE_CONNECTED) {
            // A receiver closed or stopped us: the rest of the record is dropped.
            return false;
        }
        // Counted before the kind is known. A request, a response and two payloads add 4, though
        // only the two payloads reach the link.
        receivedCount_++;
        if (KeepAlive::isRequest(chunk)) {
            VELTO_LOG_TRACE(logger_, role_.module, "sending keep alive response");
            auto response = KeepAlive::makeResponse(chunk);
            asyncSend(channel, *response, [response](const boost::system::error_code&) {});
        } else if (KeepAlive::isResponse(chunk)) {
            // Counted as received traffic; nothing else to do.
        } else if (auto link = link_.lock()) {
            link->onDtlsData(chunk);
        }
        return state_ == STATE_CONNECTED;
    });
    // Whoever changed the state during the callbacks has already raised CLOSED, so it is not
    // raised twice.
    if (state_ != STATE_CONNECTED) {
        return;
    }
    // WantMore is the normal end of the input. Reading can make OpenSSL write records of its own,
    // such as a repeated last handshake flight, and they are sent here.
    if (result == OpenSSLDtlsResult::Ok || result == OpenSSLDtlsResult::WantMore) {
        handshakeSendData(nullptr);
    } else {
        state_ = STATE_CLOSED;
        emitEvent(DtlsEvent::CLOSED);
    }
}

void ConnectionDtlsEngine::handshakeSendData(Completion completion)
{
    sendToLink(dtls_.takeOutgoingPackets(), std::move(completion));
}

// The completion runs once, with the result of the last packet; with no packets it runs at once
// with ok.
void ConnectionDtlsEngine::sendToLink(std::vector<OpenSSLDtls::Buffer> packets, Completion completion)
{
    if (packets.empty()) {
        complete(completion, CommonError::ok);
        return;
    }
    auto link = link_.lock();
    if (!link) {
        // Nobody can send these records any more; say so rather than leave
        // the caller waiting for ever.
        complete(completion, CommonError::stopped);
        return;
    }
    // With three packets, 0 and 1 go out here without a completion and packet 2 carries it below.
    for (std::size_t i = 0; i + 1 < packets.size(); i++) {
        link->asyncSendData(std::move(packets[i]), nullptr);
    }
    link->asyncSendData(std::move(packets.back()), std::move(completion));
}

// A wrong state or a failed write is reported through the completion before this method returns.
// sentCount_ rises by one for each accepted write, keep-alive answers included, however many
// records it yields.
void ConnectionDtlsEngine::asyncSend(std::shared_ptr<Channel> channel, std::span<const uint8_t> data,
                                     Completion completion)
{
    if (state_ != STATE_CONNECTED) {
        complete(completion, DtlsError::invalid_state);
        return;
    }
    if (dtls_.write(data) != OpenSSLDtlsResult::Ok) {
        complete(completion, DtlsError::write_failed);
        return;
    }
    sentCount_++;
    asyncDoSendData(channel, std::move(completion));
}

void ConnectionDtlsEngine::asyncDoSendData(const std::shared_ptr<Channel>& channel, Completion completion)
{
    auto packets = dtls_.takeOutgoingPackets();
    if (packets.empty()) {
        complete(completion, CommonError::ok);
        return;
    }
    if (!channel) {
        complete(completion, DtlsError::invalid_state);
        return;
    }
    auto link = link_.lock();
    if (!link) {
        complete(completion, CommonError::stopped);
        return;
    }
    for (std::size_t i = 0; i < packets.size(); i++) {
        VELTO_LOG_TRACE(logger_, role_.module, "sending {} bytes on one channel", packets[i]->size());
        // The sends go out at once; only the last one reports.
        bool last = i + 1 == packets.size();
        link->asyncSendDataOnChannel(channel, std::move(packets[i]), last ? std::move(completion) : nullptr);
    }
    // The buffers have been moved to the link, so what goes back is the vector that held them.
    dtls_.recycleOutgoing(std::move(packets));
}

// An ok means that closing has begun. The state changes and CLOSED is raised when the close notify
// has been sent or has failed; until then the completion's strong reference keeps the engine
// alive.
boost::system::error_code ConnectionDtlsEngine::close()
{
    if (state_ == STATE_CLOSED) {
        return CommonError::closed;
    }
    if (state_ == STATE_CREATED) {
        return CommonError::invalid_state;
    }
    auto self = weak_from_this().lock();
    if (!self) {
        return CommonError::invalid_state;
    }
    sendAsyncCloseNotify([self](const boost::system::error_code&) {
        // abort() or stop() may have closed the engine in the meantime and dealt with the event.
        if (self->state_ != STATE_CLOSED) {
            self->state_ = STATE_CLOSED;
            self->emitEvent(DtlsEvent::CLOSED);
        }
        self->stopDtls();
    });
    return CommonError::ok;
}

void ConnectionDtlsEngine::sendAsyncCloseNotify(Completion completion)
{
    dtls_.closeNotify();
    auto packets = dtls_.takeOutgoingPackets();
    if (packets.empty()) {
        // Posted rather than called, so that with nothing to send close() still returns before
        // CLOSED is raised.
        boost::asio::post(io_, [completion = std::move(completion)]() { complete(completion, CommonError::ok); });
        return;
    }
    sendToLink(std::move(packets), std::move(completion));
}

// Ends the connection at once, without the close notify that close() sends. The state is set
// before the event, so a receiver that calls abort() again returns straight away.
void ConnectionDtlsEngine::abort()
{
    if (state_ == STATE_CLOSED) {
        return;
    }
    auto self = weak_from_this().lock();
    state_ = STATE_CLOSED;
    emitEvent(DtlsEvent::CLOSED);
    stopDtls();
}

// Raises CLOSED only from CONNECTED: stopping during the handshake, or a second time, is silent.
void ConnectionDtlsEngine::stop()
{
    auto self = weak_from_this().lock();
    if (state_ == STATE_CONNECTED) {
        // Receivers still see the connected state while they handle the event.
        emitEvent(DtlsEvent::CLOSED);
    }
    state_ = STATE_CLOSED;
    stopDtls();
    helloTimer_->cancel();
}

void ConnectionDtlsEngine::stopDtls()
{
    dtls_.stop();
    retransmissionTimer_->cancel();
}

// Runs the receiver synchronously; once the link is gone the event is dropped.
void ConnectionDtlsEngine::emitEvent(DtlsEvent event)
{
    if (auto link = link_.lock()) {
        link->onDtlsEvent(event);
    }
}

} // namespace velto::connection
