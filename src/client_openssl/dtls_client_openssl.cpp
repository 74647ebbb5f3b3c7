/*
 * Drives one connection attempt and its traffic through the state_ values: asyncConnect opens the
 * socket and resolves the host, handleResolved sends the first flight, and handleHandshakeResult
 * settles the outcome. Incoming datagrams pass a sender check and then go to the handshake, the
 * relay queue or decryption; decrypted records go to a keep-alive reply, CoAP or the application
 * queue. The DTLS engine touches no socket, so calls that may produce packets are followed by
 * flushDtlsOutput. User callbacks can close the client in the middle of a call, which is why
 * state_ is tested again after them.
 */
#include "dtls_client_openssl.hpp"

#include <dtls_openssl/dtls_error.hpp>
#include <util/util.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

namespace velto {

namespace {

constexpr const char* kModule = "dtls_client_openssl";
constexpr int64_t kRetryBaseMs = 1800;
constexpr int64_t kRetryJitterMs = 400;
// Bounds for keep-alive values from the network: a retry interval below
// kMinRetryMs would flood the relay node once the link is silent, and
// nothing above a day is a keep-alive.
constexpr int64_t kMinRetryMs = 100;
constexpr int64_t kMaxKeepAliveMs = 24 * 3600 * 1000;
constexpr uint64_t kMaxRetries = 1000;

// The keep-alive ticks of all relay clients should not fall on the same
// moments; the spread comes from the operating system's random source.
int64_t jitteredRetryInterval()
{
    std::array<uint8_t, 2> bytes{};
    // Without random bytes the interval is the plain 1800 ms, so a failing source costs the spread
    // but not the keep-alive.
    if (!util::randomBytes(bytes)) {
        return kRetryBaseMs;
    }
    // 65536 is not a multiple of 401; redraw the top to stay uniform.
    for (;;) {
        unsigned value = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
        // 65536 % 401 is 173, so values from 65363 up are redrawn. Bytes 0x03 0xE8 make 1000, and
        // 1000 % 401 = 198 gives 1998 ms; results lie between 1800 and 2200 ms inclusive.
        if (value < 65536u - 65536u % (kRetryJitterMs + 1)) {
            return kRetryBaseMs + static_cast<int64_t>(value % (kRetryJitterMs + 1));
        }
        if (!util::randomBytes(bytes)) {
            return kRetryBaseMs;
        }
    }
}

std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint)
{
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (endpoint.address().is_v6()) {
        return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Parses the text without any name lookup. setupDtls uses it to keep IP addresses out of the
// server name extension, which carries host names only.
bool isAddressLiteral(const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

// Selectors 0 and 1 give the same implementation; a higher one gives nullptr, which the caller has
// to check for.
std::shared_ptr<DtlsClientConnection> DtlsClientConnection::create(boost::asio::io_context& io,
                                                                   std::shared_ptr<log::Logger> logger,
                                                                   uint32_t selector)
{
    if (selector > 1) {
        return nullptr;
    }
    return std::make_shared<DtlsClientConnection>(DtlsClientOpenSSLImpl::create(io, std::move(logger)));
}

std::shared_ptr<DtlsClientOpenSSLImpl> DtlsClientOpenSSLImpl::create(boost::asio::io_context& io,
                                                                     std::shared_ptr<log::Logger> logger,
                                                                     std::shared_ptr<connection::LinkTimers> timers)
{
    if (!timers) {
        timers = connection::LinkTimers::steady(io);
    }
    // The constructor is private, so make_shared cannot reach it. init has to wait until this
    // shared_ptr owns the object, because it calls shared_from_this.
    std::shared_ptr<DtlsClientOpenSSLImpl> client(
        new DtlsClientOpenSSLImpl(io, std::move(logger), std::move(timers)));
    client->init();
    return client;
}

// Both timers are made from the member timers_, which is declared before them; the parameter is
// already moved from by then. The keep-alive starts with an interval of 30000 ms, a jittered retry
// interval and 15 retries until setKeepAliveSettings replaces them. The zero endpoints for sender_
// and peer_ are what isUnset recognises, and an unset peer_ means that no address has answered
// yet.
DtlsClientOpenSSLImpl::DtlsClientOpenSSLImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             std::shared_ptr<connection::LinkTimers> timers)
    : io_(io),
      socket_(io),
      resolver_(io),
      timers_(std::move(timers)),
      handshakeTimer_(timers_->makeTimer()),
      keepAliveTimer_(timers_->makeTimer()),
      logger_(std::move(logger)),
      appQueue_(io.get_executor()),
      relayQueue_(io.get_executor()),
      keepAlive_(KeepAliveSettings{30000, jitteredRetryInterval(), 15}),
      tracker_(logger_, "velto::DtlsClientOpenSSLImpl"),
      sender_(boost::asio::ip::address_v4::any(), 0),
      peer_(boost::asio::ip::address_v4::any(), 0)
{
    appQueue_.setMaxSize(kRecvQueueLimit);
    relayQueue_.setMaxSize(kRecvQueueLimit);
}

DtlsClientOpenSSLImpl::~DtlsClientOpenSSLImpl()
{
    handshakeTimer_->cancel();
    keepAliveTimer_->cancel();
    keepAlive_.stop();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void DtlsClientOpenSSLImpl::init()
{
    coap_ = std::make_unique<coap::CoapClient>(io_, logger_, shared_from_this());
}

// Only the retry interval can cause a refusal; other values are pulled into range. An interval of
// -5, a retry interval of 20 and 5000 retries become 0, 100 and 1000.
std::optional<KeepAliveSettings> DtlsClientOpenSSLImpl::boundKeepAliveSettings(const KeepAliveSettings& s)
{
    if (s.retryInterval <= 0) {
        return std::nullopt;
    }
    KeepAliveSettings bounded;
    bounded.interval = std::clamp<int64_t>(s.interval, 0, kMaxKeepAliveMs);
    bounded.retryInterval = std::clamp<int64_t>(s.retryInterval, kMinRetryMs, kMaxKeepAliveMs);
    bounded.maxRetries = std::min<uint64_t>(s.maxRetries, kMaxRetries);
    return bounded;
}

// ---- connecting ----

void DtlsClientOpenSSLImpl::asyncConnect(const DtlsClientOptions& options, Completion completion)
{
    // Nothing sets state_ back to kIdle, so an object serves one attempt, and a closed client
    // refuses too. The refusal runs the new completion at once and leaves that of a running
    // attempt alone.
    if (state_ != kIdle) {
        completion(DtlsError::invalid_state);
        return;
    }
    state_ = kConnecting;
    boost::system::error_code ec = setupDtls(options);
    if (ec) {
        state_ = kFailed;
        // Posting keeps the completion from running inside the caller's asyncConnect.
        // connectCompletion_ is still empty here, so a later close does not report a second time.
        boost::asio::post(io_, [completion = std::move(completion), ec]() { completion(ec); });
        return;
    }
    connectCompletion_ = std::move(completion);
    // host_ was filled by setupDtls, which therefore has to run first. The captured self keeps the
    // client, and with it resolver_, alive until the lookup ends.
    asyncResolveUdp(resolver_, host_, std::to_string(options.port),
                    [self = shared_from_this()](const boost::system::error_code& ec,
                                                std::shared_ptr<UdpEndpointSet> endpoints) {
                        self->handleResolved(ec, endpoints);
                    });
}

// Prepares the socket and then the engine, returning the first error. One IPv6 socket serves both
// families, with IPv4 peers appearing as mapped addresses.
boost::system::error_code DtlsClientOpenSSLImpl::setupDtls(const DtlsClientOptions& options)
{
    boost::system::error_code ec;
    socket_.open(udp::v6(), ec);
    if (ec) {
        return ec;
    }
    // Has to come before bind, since the choice between IPv6 only and dual stack is fixed once the
    // socket is bound.
    socket_.set_option(boost::asio::ip::v6_only(false), ec);
    if (ec) {
        return ec;
    }
    socket_.bind(udp::endpoint(boost::asio::ip::address_v6::any(), 0), ec);
    if (ec) {
        return ec;
    }
    // Batches are read until the socket would block.
    socket_.non_blocking(true, ec);
    if (ec) {
        return ec;
    }
    util::UdpBatchReceiver::enableGro(socket_.native_handle());
    host_ = options.host;
    OpenSSLDtlsOptions dtlsOptions;
    dtlsOptions.role = 0;
    // A certificate without its key, or a key without its certificate, is left out of the options.
    if (!options.certificate.empty() && !options.privateKey.empty()) {
        dtlsOptions.certificate = options.certificate;
        dtlsOptions.privateKey = options.privateKey;
    }
    dtlsOptions.alpnProtocols = options.alpnProtocols;
    dtlsOptions.cipherList = kCipherList;
    if (!host_.empty() && !isAddressLiteral(host_)) {
        dtlsOptions.sni = host_;
    }
    dtls_ = std::make_unique<OpenSSLDtls>(logger_, kModule);
    return dtls_->setup(dtlsOptions);
}

void DtlsClientOpenSSLImpl::handleResolved(const boost::system::error_code& ec,
                                           const std::shared_ptr<UdpEndpointSet>& endpoints)
{
    // A lookup can finish after the client was closed; its result is then dropped, as
    // closeInternal has already completed the connect.
    if (state_ != kConnecting) {
        return;
    }
    if (ec) {
        state_ = kFailed;
        completeConnect(ec);
        return;
    }
    if (endpoints->empty()) {
        state_ = kFailed;
        completeConnect(DtlsError::resolve_failed);
        return;
    }
    for (const auto& endpoint : *endpoints) {
        (endpoint.address().is_v4() ? ipv4Endpoints_ : ipv6Endpoints_).push_back(endpoint);
    }
    // The empty span feeds the engine no input and makes it produce the first flight. The endpoint
    // lists must be filled before this, because sendDtlsPacket chooses its destinations from them.
    // The attempt may already have ended inside the call, hence the test before receiving starts.
    handleHandshakePacket({});
    if (state_ == kConnecting) {
        startRecv();
    }
}

// Other datagrams are dropped before they are counted: a relay packet starting with 0xF0 (240)
// that arrives during the handshake ends here, while a handshake record (type 22) goes on to the
// engine.
void DtlsClientOpenSSLImpl::handleHandshakePacket(std::span<const uint8_t> datagram)
{
    if (state_ != kConnecting) {
        return;
    }
    if (!datagram.empty()) {
        // Only DTLS records (content types 20 to 64) go to the handshake.
        if (datagram[0] < 20 || datagram[0] > 64) {
            return;
        }
        ++receivedDatagrams_;
    }
    handleHandshakeResult(dtls_->handshake(datagram, timers_->now()));
}

// Common end of both ways into the handshake, a received datagram and an expired timer. Output is
// flushed before the result is judged, so a last flight or an alert leaves even when the attempt
// ends here.
void DtlsClientOpenSSLImpl::handleHandshakeResult(OpenSSLDtlsResult result)
{
    flushDtlsOutput();
    switch (result) {
        case OpenSSLDtlsResult::Ok:
            // The state changes before the completion runs, so that a completion which sends at
            // once passes the check in asyncSend. The completion comes last because it may close
            // the client.
            state_ = kConnected;
            handshakeTimer_->cancel();
            startKeepAlive();
            completeConnect(DtlsError::ok);
            return;
        case OpenSSLDtlsResult::WantMore:
            scheduleHandshakeTimer();
            return;
        case OpenSSLDtlsResult::PeerClosed:
            failHandshake(kClosed, DtlsError::closed);
            return;
        default:
            // The engine reports a timeout through the same failing result as other errors, so it
            // is asked which of the two happened.
            if (dtls_->handshakeTimedOut()) {
                VELTO_LOG_DEBUG(logger_, kModule, "{} Handshake timed out", logPrefix(peer_));
                failHandshake(kFailed, DtlsError::timeout);
            } else {
                failHandshake(kFailed, DtlsError::handshake_failed);
            }
            return;
    }
}

// Stopping the queues lets waiting receivers finish. Unlike closeInternal this leaves the socket
// open, to be closed by a later close or by the destructor.
void DtlsClientOpenSSLImpl::failHandshake(int state, const boost::system::error_code& ec)
{
    state_ = state;
    handshakeTimer_->cancel();
    appQueue_.stop();
    relayQueue_.stop();
    completeConnect(ec);
}

// Follows the engine's own retransmission deadline. On expiry handleTimeout runs, and its result
// goes back through handleHandshakeResult, which sends what is due and, on WantMore, arms the
// timer again.
void DtlsClientOpenSSLImpl::scheduleHandshakeTimer()
{
    auto deadline = dtls_ ? dtls_->nextTimeout() : std::nullopt;
    if (!deadline) {
        handshakeTimer_->cancel();
        return;
    }
    // A weak reference, so that an armed timer does not keep an abandoned client alive.
    std::weak_ptr<DtlsClientOpenSSLImpl> weak = weak_from_this();
    handshakeTimer_->arm(*deadline, [weak]() {
        auto self = weak.lock();
        if (!self || self->state_ != kConnecting || !self->dtls_) {
            return;
        }
        self->handleHandshakeResult(self->dtls_->handleTimeout(self->timers_->now()));
    });
}

// Reports the outcome at most once. The member is emptied before the call because the completion
// may close the client, which leads back here through closeInternal; the explicit nullptr is
// needed since a move alone need not leave it empty.
void DtlsClientOpenSSLImpl::completeConnect(const boost::system::error_code& ec)
{
    Completion completion = std::move(connectCompletion_);
    connectCompletion_ = nullptr;
    if (completion) {
        completion(ec);
    }
}

// Empty before setupDtls has made the engine. closeInternal stops the engine but keeps it, so the
// call still reaches it after a close.
std::optional<Fingerprint> DtlsClientOpenSSLImpl::getPeerFingerprint()
{
    return dtls_ ? dtls_->getPeerFingerprint() : std::nullopt;
}

std::string DtlsClientOpenSSLImpl::getAlpnProtocol()
{
    return dtls_ ? dtls_->getAlpnProtocol() : std::string();
}

// ---- receiving ----

void DtlsClientOpenSSLImpl::startRecv()
{
    // Waits for readability without reading; receiveBatch does the reading. The captured self
    // keeps the client alive while a wait is pending, and closing the socket ends the wait with
    // operation_aborted.
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->state_ == kClosed || self->state_ == kFailed || ec == boost::asio::error::operation_aborted) {
            return;
        }
        // A receive error alone does not end the connection; a silent peer is left to the
        // handshake timer or the keep-alive.
        if (ec) {
            VELTO_LOG_TRACE(self->logger_, kModule, "{} UDP receive failed: {}", self->logPrefix(self->sender_), ec.message());
            self->startRecv();
            return;
        }
        self->receiveBatch();
    });
}

// With 40 datagrams waiting, the first call handles 32 and posts itself, and the second handles 8
// and goes back to startRecv. The limit gives timers and sends their turn under a steady stream.
void DtlsClientOpenSSLImpl::receiveBatch()
{
    if (state_ != kConnecting && state_ != kConnected) {
        return;
    }
    boost::system::error_code ec;
    const std::size_t n = receiver_.read(socket_.native_handle(), kReceiveBatch, ec,
                                         [this](const util::UdpBatchReceiver::Datagram& datagram) {
                                             // An earlier datagram of the same batch may have
                                             // closed the client; the rest of the batch is then
                                             // skipped.
                                             if (state_ == kConnecting || state_ == kConnected) {
                                                 sender_ = datagram.sender;
                                                 handleDatagram(datagram.bytes);
                                             }
                                         });
    // After a close inside the batch the socket must be neither waited on nor read again.
    if (state_ != kConnecting && state_ != kConnected) {
        return;
    }
    if (ec && ec != boost::asio::error::would_block) {
        VELTO_LOG_TRACE(logger_, kModule, "{} UDP receive failed: {}", logPrefix(sender_), ec.message());
    }
    if (ec || n < kReceiveBatch) {
        startRecv();
        return;
    }
    // More may be waiting: go on behind the work queued meanwhile.
    boost::asio::post(io_, [self = shared_from_this()]() { self->receiveBatch(); });
}

// IPv4 senders reach the dual-stack socket as mapped IPv6 addresses while the resolver returns
// plain IPv4, so both sides are mapped before they are compared, port included. Until peer_ is
// set, any resolved endpoint is accepted, even one that was not sent to.
bool DtlsClientOpenSSLImpl::acceptedSender() const
{
    udp::endpoint sender = util::toV4MappedEndpoint(sender_);
    if (!isUnset(peer_)) {
        return sender == util::toV4MappedEndpoint(peer_);
    }
    auto matches = [&](const udp::endpoint& e) { return util::toV4MappedEndpoint(e) == sender; };
    return std::any_of(ipv4Endpoints_.begin(), ipv4Endpoints_.end(), matches) ||
           std::any_of(ipv6Endpoints_.begin(), ipv6Endpoints_.end(), matches);
}

void DtlsClientOpenSSLImpl::handleDatagram(std::span<const uint8_t> datagram)
{
    const std::size_t n = datagram.size();
    VELTO_LOG_TRACE(logger_, kModule, "{} Received udp packet size {}", logPrefix(sender_), n);
    if (!acceptedSender()) {
        VELTO_LOG_TRACE(logger_, kModule, "{} Dropping packet from unexpected endpoint", logPrefix(sender_));
    } else if (state_ == kConnecting) {
        if (isUnset(peer_)) {
            // The address that answers first is the only one used from now on.
            peer_ = sender_;
        }
        // peer_ is set before the engine runs, so the reply to this datagram already goes to that
        // one address.
        handleHandshakePacket(datagram);
    } else if (state_ == kConnected && n > 0) {
        // 0xF0 lies outside the range of DTLS record types, which lets relay packets share the
        // socket with DTLS. They bypass the engine and are not counted in receivedDatagrams_. The
        // queue gets a copy because datagram is only a view.
        if (datagram[0] == 0xF0) {
            relayQueue_.push(std::vector<uint8_t>(datagram.begin(), datagram.end()),
                             [](const boost::system::error_code&) {});
        } else {
            handleDataPacket(datagram);
        }
    }
}

// One datagram can carry several records. They are handed on before the result is judged, so data
// that arrives together with a close notify is still delivered before the client closes.
void DtlsClientOpenSSLImpl::handleDataPacket(std::span<const uint8_t> datagram)
{
    ++receivedDatagrams_;
    std::vector<std::vector<uint8_t>> records;
    OpenSSLDtlsResult result = dtls_->read(datagram, records);
    // Reading can make the engine answer, and a record handler may close the socket, so the output
    // is queued first.
    flushDtlsOutput();
    for (const auto& record : records) {
        // Handling a record may close the client.
        if (state_ != kConnected) {
            return;
        }
        handleDtlsApplicationData(record);
    }
    if (state_ != kConnected) {
        return;
    }
    if (result == OpenSSLDtlsResult::PeerClosed) {
        VELTO_LOG_TRACE(logger_, kModule, "{} Peer sent close notify", logPrefix(peer_));
        closeInternal();
    } else if (result == OpenSSLDtlsResult::Error || result == OpenSSLDtlsResult::PeerInternalError) {
        closeInternal();
    }
}

// The keep-alive test comes first, so a request is answered here whatever its first byte is. After
// that bit 0x40 decides: CoAP version 1 sets it, so 0x44 goes to CoAP and 0x12 to the application
// queue.
void DtlsClientOpenSSLImpl::handleDtlsApplicationData(std::span<const uint8_t> record)
{
    if (record.empty()) {
        return;
    }
    // The keep-alive compares this count from tick to tick, so any non-empty record is a sign of
    // life.
    ++receivedRecords_;
    if (KeepAlive::isRequest(record)) {
        auto response = KeepAlive::makeResponse(record);
        asyncSend(*response, [response](const boost::system::error_code&) {});
    } else if ((record[0] & 0x40) != 0) {
        coap_->handlePacket(record);
    } else {
        appQueue_.push(std::vector<uint8_t>(record.begin(), record.end()), [](const boost::system::error_code&) {});
    }
}

// The captured self keeps the client alive until an item arrives or the queue is stopped. On an
// error the handler gets an empty span; otherwise the span views the queue's item, so a handler
// copies what it wants to keep.
void DtlsClientOpenSSLImpl::asyncRecv(RecvHandler handler)
{
    appQueue_.waitForItem([self = shared_from_this(), handler = std::move(handler)](
                              const boost::system::error_code& ec, const std::vector<uint8_t>& item) {
        handler(ec, ec ? std::span<const uint8_t>() : std::span<const uint8_t>(item));
    });
}

// Differs from asyncRecv in that the waiting handler holds no reference to the client, so a
// pending relay receive does not keep it alive.
void DtlsClientOpenSSLImpl::asyncRecvRelay(RecvHandler handler)
{
    relayQueue_.waitForItem(
        [handler = std::move(handler)](const boost::system::error_code& ec, const std::vector<uint8_t>& item) {
            handler(ec, ec ? std::span<const uint8_t>() : std::span<const uint8_t>(item));
        });
}

// The limit holds for each queue on its own: 100 lets the two hold up to 200 items together.
void DtlsClientOpenSSLImpl::setRecvQueueLimit(uint64_t items)
{
    appQueue_.setMaxSize(static_cast<std::size_t>(items));
    relayQueue_.setMaxSize(static_cast<std::size_t>(items));
}

// ---- sending ----

void DtlsClientOpenSSLImpl::asyncSend(std::span<const uint8_t> data, Completion completion)
{
    // The completion runs before asyncSend returns. Success means the record was encrypted and
    // queued, not that it arrived.
    if (state_ != kConnected) {
        completion(DtlsError::invalid_state);
        return;
    }
    OpenSSLDtlsResult result = dtls_->write(data);
    flushDtlsOutput();
    if (result != OpenSSLDtlsResult::Ok) {
        completion(DtlsError::write_failed);
        return;
    }
    // Failed writes are not counted, since the keep-alive takes this number as traffic that was
    // sent.
    ++sentRecords_;
    completion(DtlsError::ok);
}

// CoAP messages take the same path as application data, so they need a finished handshake and
// count as traffic for the keep-alive.
void DtlsClientOpenSSLImpl::asyncSendCoap(std::span<const uint8_t> data, SendHandler handler)
{
    asyncSend(data, std::move(handler));
}

void DtlsClientOpenSSLImpl::asyncSendRelay(std::span<const uint8_t> data, Completion completion)
{
    // The bytes go out as they are, without the engine, and neither sentRecords_ nor
    // sentDatagrams_ counts them. peer_ is known here because kConnected is reached only after an
    // address has answered.
    if (state_ != kConnected) {
        completion(DtlsError::invalid_state);
        return;
    }
    VELTO_LOG_TRACE(logger_, kModule, "{} Sending udp relay packet size {}", logPrefix(peer_), data.size());
    queueDatagram(data, peer_, std::move(completion));
}

// The IPv6 socket needs IPv4 destinations in mapped form. The reference passed along is meant to
// outlast the queued send, so this must not be called while no shared_ptr owns the client.
void DtlsClientOpenSSLImpl::queueDatagram(std::span<const uint8_t> bytes, const udp::endpoint& destination,
                                          util::UdpBatchSender::Handler handler)
{
    sendQueue_.send(bytes, util::toV4MappedEndpoint(destination), std::move(handler), shared_from_this());
}

void DtlsClientOpenSSLImpl::flushDtlsOutput()
{
    if (!dtls_) {
        return;
    }
    for (const auto& packet : dtls_->takeOutgoingPackets()) {
        sendDtlsPacket(packet);
    }
}

void DtlsClientOpenSSLImpl::sendDtlsPacket(const Buffer& packet)
{
    // While peer_ is unset, a host with two IPv4 addresses and one IPv6 address gets two copies of
    // a packet, one per family. A retransmission draws again and so can reach an address not tried
    // before. A family without addresses yields an unset endpoint and is skipped.
    if (!isUnset(peer_)) {
        sendUdpPacket(packet, peer_);
        return;
    }
    // Until an address answers, each datagram goes to one address of each family.
    for (const auto* list : {&ipv4Endpoints_, &ipv6Endpoints_}) {
        udp::endpoint destination = pickRandomEndpoint(*list);
        if (!isUnset(destination)) {
            sendUdpPacket(packet, destination);
        }
    }
}

// A packet no longer than the headroom gives an empty span instead of an underflowing length,
// because the offset is capped at the packet's size.
void DtlsClientOpenSSLImpl::sendUdpPacket(const Buffer& packet, const udp::endpoint& destination)
{
    if (!socket_.is_open()) {
        return;
    }
    ++sentDatagrams_;
    // The engine leaves room for a connection header in front; relay DTLS has none.
    std::size_t offset = std::min(OpenSSLDtls::kHeadroom, packet->size());
    VELTO_LOG_TRACE(logger_, kModule, "{} Sending udp dtls packet size {}", logPrefix(destination),
                    packet->size() - offset);
    // The queue receives only a view, so the handler captures packet to keep its bytes alive.
    queueDatagram(std::span<const uint8_t>(packet->data() + offset, packet->size() - offset), destination,
                  [packet](const boost::system::error_code&) {});
}

// ---- keep-alive ----

void DtlsClientOpenSSLImpl::setKeepAliveSettings(const KeepAliveSettings& settings)
{
    // Refused settings leave the previous ones in force. A timer that is already armed is not
    // moved.
    if (auto bounded = boundKeepAliveSettings(settings)) {
        keepAlive_.settings = *bounded;
    } else {
        VELTO_LOG_DEBUG(logger_, kModule, "{} Ignoring keep-alive settings with retry interval {}",
                        logPrefix(peer_), settings.retryInterval);
    }
}

// Arms a single tick. Only a finished handshake and keepAliveTick call this, so an early return
// here ends the chain of ticks.
void DtlsClientOpenSSLImpl::startKeepAlive()
{
    if (keepAlive_.waitRetryInterval(timers_->now())) {
        return;
    }
    auto deadline = keepAlive_.nextTimeout();
    if (!deadline) {
        return;
    }
    std::weak_ptr<DtlsClientOpenSSLImpl> weak = weak_from_this();
    keepAliveTimer_->arm(*deadline, [weak]() {
        if (auto self = weak.lock()) {
            self->keepAliveTick();
        }
    });
}

void DtlsClientOpenSSLImpl::keepAliveTick()
{
    // advance judges the link by the two record counts. The Dead case closes without sending a
    // close notify.
    switch (keepAlive_.advance(receivedRecords_, sentRecords_)) {
        case KeepAliveResult::Ok:
            startKeepAlive();
            return;
        case KeepAliveResult::SendRequest: {
            auto request = KeepAlive::makeRequest(keepAliveSequence_);
            VELTO_LOG_TRACE(logger_, kModule, "{} Sending keepalive size {}", logPrefix(peer_), request->size());
            // asyncSend completes inside this call, so the next tick is armed before it returns.
            // The sequence number moves on only when the request was sent.
            asyncSend(*request, [self = shared_from_this(), request](const boost::system::error_code& ec) {
                if (!ec) {
                    ++self->keepAliveSequence_;
                    self->startKeepAlive();
                }
            });
            return;
        }
        case KeepAliveResult::Dead:
            closeInternal();
            return;
        case KeepAliveResult::Stopped:
            return;
    }
}

// ---- closing ----

void DtlsClientOpenSSLImpl::closeInternal()
{
    // Set first, so that handlers released by the stops and cancels below find the client closed
    // and do nothing.
    state_ = kClosed;
    appQueue_.stop();
    relayQueue_.stop();
    keepAlive_.stop();
    keepAliveTimer_->cancel();
    handshakeTimer_->cancel();
    resolver_.cancel();
    if (socket_.is_open()) {
        // What this turn queued (a close notify, for one) still leaves.
        sendQueue_.flushBeforeClose();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    if (dtls_) {
        dtls_->stop();
    }
    if (coap_) {
        coap_->stop();
    }
    // Comes last because the completion is user code. A connect still in progress learns of the
    // close here; for one already completed this does nothing.
    completeConnect(DtlsError::closed);
}

void DtlsClientOpenSSLImpl::shutdown()
{
    stop();
}

// Says goodbye to the peer through asyncClose, whereas stop closes silently. Both share closed_,
// so whichever is called first decides and the other then does nothing.
void DtlsClientOpenSSLImpl::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    asyncClose([](const boost::system::error_code&) {});
}

void DtlsClientOpenSSLImpl::stop()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    closeInternal();
}

void DtlsClientOpenSSLImpl::asyncClose(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "{} Closing connection", logPrefix(peer_));
    // Flushing only queues the close notify; flushBeforeClose in closeInternal sends it before the
    // socket closes. A second close finds another state and sends no second notify.
    if (state_ == kConnected) {
        dtls_->closeNotify();
        flushDtlsOutput();
    }
    closeInternal();
    // Posted, so it runs after asyncClose has returned, and after the completion of a connect that
    // this close cut short.
    boost::asio::post(io_, [completion = std::move(completion)]() { completion(DtlsError::ok); });
}

std::shared_ptr<coap::CoapRequest> DtlsClientOpenSSLImpl::createCoapRequest(int method, const std::string& path)
{
    // init creates coap_ and closeInternal only stops it, so the pointer is set for as long as
    // callers can reach the client.
    return coap_->createRequest(method, path);
}

// ---- logging ----

bool DtlsClientOpenSSLImpl::isUnset(const udp::endpoint& endpoint)
{
    // Both parts must be zero; a zero address with a port counts as set.
    return endpoint.port() == 0 && endpoint.address().is_unspecified();
}

std::string DtlsClientOpenSSLImpl::logPrefix(const udp::endpoint& other) const
{
    boost::system::error_code ec;
    // The error_code overload keeps a log line from throwing. A closed socket, or one whose
    // address cannot be read, is shown with the zero address and port 0.
    udp::endpoint local = socket_.is_open() ? socket_.local_endpoint(ec) : udp::endpoint();
    if (ec || !socket_.is_open()) {
        local = udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    }
    return endpointText(local) + " <-> " + endpointText(other);
}

} // namespace velto
