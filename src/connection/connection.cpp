/*
 * Builds a connection's parts, runs its state from CREATED over CONNECTING and CONNECTED to
 * CLOSED, and takes it down again. A connect hands the keep alive and hello settings to the link,
 * lets the connect sequence look for channels, and ends when the link reports CONNECTED or the
 * sequence gives up. The link's events come back through handleConnectionEvent, which tells the
 * listeners first and then moves the state. Every ending leads to stop(), which runs its body
 * once, whether the link closed or the user stopped. The parts call back through weak references
 * where they are given one, so that they do not keep their owner alive.
 */
#include "connection.hpp"

#include "connection_error.hpp"
#include "password_authenticate.hpp"

#include <rendezvous/rendezvous.hpp>
#include <tunnel/tunnelling.hpp>
#include <util/common_error.hpp>
#include <util/io_service.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>

#include <utility>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection";

// The link answers no_value while it has no engine. onClosed must not hand that to a waiting
// connect as the reason, so it is told apart here.
bool isNoValue(const boost::system::error_code& ec)
{
    return ec == make_error_code(ConnectionError::no_value);
}

} // namespace

// Two steps, because init() calls shared_from_this(), which works only once a shared_ptr owns the
// object. A Connection made without create() has none of its parts.
std::shared_ptr<Connection> Connection::create(context::Context& context)
{
    auto connection = std::make_shared<Connection>(context);
    connection->init();
    return connection;
}

Connection::Connection(context::Context& context)
    : io_(context.getIoContext()),
      context_(context),
      logger_(context.getLogger()),
      objectTracker_(logger_, "velto::connection::Connection")
{
}

Connection::~Connection() = default;

void Connection::init()
{
    auto self = shared_from_this();
    std::weak_ptr<Connection> weak = self;
    dtls_ = std::make_shared<ConnectionDtls>(io_, logger_, options_.connectionId,
                                             std::weak_ptr<ConnectionDataDispatcher>(self));

    streaming::StreamingConfig config;
    // Streams are opened from this side only; the device cannot open one towards the client.
    config.isClient = true;
    config.acceptPeerStreams = false;
    streaming_ = std::make_shared<streaming::Streaming>(io_, logger_,
                                                        std::static_pointer_cast<streaming::StreamingConnection>(self),
                                                        config);

    coapClient_ = std::make_shared<coap::CoapClient>(io_, logger_, std::static_pointer_cast<coap::CoapConnection>(self));
    coapClient_->setMaxResponseSize(kMaxCoapResponseSize);

    // The order of construction matters from here: the rendezvous needs the CoAP client, and the
    // connect sequence needs both the link and the rendezvous.
    rendezvous_ = std::make_shared<rendezvous::Rendezvous>(io_, logger_, coapClient_, context_.getUdpSocket(), context_,
                                                           options_.connectionId, LinkTimers::steady(io_));

    sequence_ = std::make_shared<ConnectSequence>(io_, context_, logger_, options_.connectionId, dtls_, rendezvous_);
    sequence_->init(ConnectSequence::Owner{
        [weak]() {
            auto connection = weak.lock();
            return connection && connection->state_ == CONNECTING;
        },
        [weak](ConnectionEvent event) {
            if (auto connection = weak.lock()) {
                connection->listeners_.notify(event);
            }
        },
        [weak]() {
            if (auto connection = weak.lock()) {
                connection->stop();
            }
        }});

    // getDatagrams() hands this object out, so a caller can still hold it when the connection is
    // gone. A send then ends with stopped instead of touching the link; the completion may be
    // empty.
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

    // Registered last, when every part exists. stop() is the counterpart that takes the id out
    // again.
    context_.addConnection(options_.connectionId, self);
    VELTO_LOG_DEBUG(logger_, kModule, "Created a new Connection with connectionId: {}",
                    util::toHex(options_.connectionId));
}

// Delivers a result after the call has returned, so a caller of connect or asyncClose is not
// re-entered from within its own call on these paths. An empty completion is accepted.
void Connection::post(Completion completion, boost::system::error_code ec)
{
    // Ordered with the calls: a later call finds the refusal done.
    IoService::postFollowUp(io_, [completion = std::move(completion), ec]() {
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

// ---- connect --------------------------------------------------------------

void Connection::connect(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "Velto Client SDK Version: {}", util::getVersion());
    // Asked before the state, since a stopped connection is also CLOSED and would otherwise be
    // refused with invalid_state rather than stopped.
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
    // Set before the link and the attempts start, because the sequence's connecting() callback and
    // onConnected both go by this state.
    state_ = CONNECTING;
    dtls_->setKeepAliveSettings(KeepAliveSettings{static_cast<int64_t>(options_.keepAliveInterval),
                                                  static_cast<int64_t>(options_.keepAliveRetryInterval),
                                                  options_.keepAliveMaxRetries});
    dtls_->setDtlsHelloTimeout(static_cast<int64_t>(options_.dtlsHelloTimeout));
    if (auto ec = dtls_->connect()) {
        post(std::move(completion), ec);
        return;
    }
    // From here the sequence owns the completion. onConnected, onClosed and stop all end the
    // connect through sequence_->complete, which does nothing when no connect is pending.
    sequence_->start(options_, std::move(completion));
    // Behind the sends the attempts queued, so that the pings leave first.
    dtls_->prepareSoon();
}

boost::system::error_code Connection::enableDirectCandidates()
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    sequence_->direct().enable();
    return CommonError::ok;
}

// Unlike enabling, this does not look at the state, so candidates can still arrive while the
// connect runs.
boost::system::error_code Connection::addDirectCandidate(const std::string& host, uint16_t port)
{
    return sequence_->direct().addCandidate(host, port);
}

boost::system::error_code Connection::endOfDirectCandidates()
{
    sequence_->direct().endOfCandidates();
    return CommonError::ok;
}

// ---- the link's events ------------------------------------------------------

void Connection::handleConnectionEvent(ConnectionEvent event)
{
    // A listener or completion may drop the last outside reference; this one keeps the object
    // alive until the event is handled.
    auto self = shared_from_this();
    // Listeners hear the event before the state moves: during CONNECTED, getState() still gives
    // CONNECTING.
    listeners_.notify(event);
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
    sequence_->complete(CommonError::ok, false);
    VELTO_LOG_TRACE(logger_, kModule, "Connected to device");
    int type = -1;
    // getType returns an error code, so the branch is taken when the type could be read. Without
    // an active channel type there is nothing to decide an upgrade by.
    if (!getType(type)) {
        sequence_->startRendezvous(type, options_.rendezvous);
    }
}

// Runs for a close the user asked for, for a link that failed, and from within stop(). The link's
// error is the result of a connect still pending; after a successful connect that step has no
// effect.
void Connection::onClosed()
{
    auto ec = dtls_->getError();
    sequence_->complete(isNoValue(ec) ? make_error_code(CommonError::closed) : ec, false);
    if (closeCompletion_) {
        // The member is emptied before the call, so the completion runs once even if it calls back
        // into the connection.
        std::exchange(closeCompletion_, nullptr)(CommonError::ok);
    }
    sequence_->remote().closeChannels();
    coapClient_->stop();
    rendezvous_->stop();
    streaming_->stop();
    state_ = CLOSED;
    // Does the rest of the teardown, such as leaving the context and telling the listeners. It
    // returns at once when stop() itself led here.
    stop();
}

void Connection::addConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    listeners_.add(std::move(listener));
}

void Connection::removeConnectionEventsListener(std::shared_ptr<ConnectionEventsListener> listener)
{
    listeners_.remove(listener);
}

// ---- close and stop -------------------------------------------------------

void Connection::asyncClose(Completion completion)
{
    // Checked first, so a second close does not replace the completion of the first.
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
    // A link that is already closed counts as success and is answered now rather than left waiting
    // for an event.
    if (ec == make_error_code(CommonError::closed)) {
        post(std::move(completion), CommonError::ok);
        return;
    }
    if (ec) {
        post(std::move(completion), ec);
        return;
    }
    // Kept until onClosed, which answers it with ok.
    closeCompletion_ = std::move(completion);
}

void Connection::stop()
{
    if (stopped_) {
        return;
    }
    auto self = shared_from_this();
    // Set before the link is stopped: the CLOSED it may report runs onClosed, which calls stop()
    // again and must find the flag set.
    stopped_ = true;
    state_ = CLOSED;
    context_.removeConnection(options_.connectionId);
    // A connected link reports CLOSED from here, while we are already stopped.
    dtls_->stop();
    sequence_->stop();
    streaming_->stop();
    coapClient_->stop();
    rendezvous_->stop();
    tunnelling_->stop();
    datagrams_->stop();
    // Comes after the parts are stopped, so the completion finds the connection fully down. If a
    // connect was pending, the listeners hear CLOSED before it ends with stopped.
    sequence_->complete(CommonError::stopped, true);
    listeners_.notifyStopped();
}

// ---- password authentication ------------------------------------------------------------

void Connection::asyncPasswordAuthenticate(const std::string& username, const std::string& password,
                                           Completion completion)
{
    // The refusals here run the completion directly, before the call returns, unlike those of
    // connect and asyncClose.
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
    // The callback holds the connection until the attempt has ended. The member is cleared before
    // the completion runs, so that the completion may start the next attempt without meeting
    // operation_in_progress.
    passwordAuthenticate_->authenticate([self, completion = std::move(completion)](const boost::system::error_code& ec) {
        self->passwordAuthenticate_.reset();
        completion(ec);
    });
}

} // namespace velto::connection
