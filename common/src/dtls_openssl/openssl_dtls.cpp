/*
 * Runs one DTLS 1.2 connection in memory: received records reach OpenSSL through a custom BIO, and
 * what OpenSSL writes waits in outgoing_ until the owner takes it. setup builds the SSL object on
 * an SSL_CTX shared across the process and must succeed before the handshake or application data.
 * The handshake and read paths lend the caller's record to bioRead through pendingData_ and
 * withdraw it before they return. A handshake step that wants more leaves the next retransmission
 * time in deadline_, measured on the owner's clock. The ALPN, alert and timer callbacks find their
 * connection through the SSL's extra data.
 */
#include "openssl_dtls.hpp"

#include "dtls_error.hpp"

#include <util/util.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <climits>
#include <cstring>

namespace velto {

namespace {

// Slot 0 is the one OpenSSL keeps for application data, so no index has to be registered.
constexpr int kExDataIndex = 0;
constexpr long kMtu = 1184;
// The waits run 1, 2, 4, 8, 16, 32 and 60 seconds; a flight still unanswered after the last one
// ends the handshake, about 123 seconds after it was sent.
constexpr unsigned int kFirstTimeoutUs = 1000000;
constexpr unsigned int kDoublingLimitUs = 30000000;
constexpr unsigned int kLastTimeoutUs = 60000000;
constexpr int kAlertInternalError = 80;
constexpr int kAlertLevelFatal = 2;

// The SSL_CTX is shared between connections, so its callbacks cannot carry a connection pointer;
// it is kept on the SSL object instead. Null until setup has stored it.
OpenSSLDtls* engineOf(const SSL* ssl)
{
    return static_cast<OpenSSLDtls*>(SSL_get_ex_data(ssl, kExDataIndex));
}

// Owns the table of BIO functions. There are no create or destroy hooks, so setup must set the
// data pointer and the init flag on each BIO itself. A failed allocation leaves method null, which
// setup reports as init_failed.
struct BioMethodHolder {
    BioMethodHolder(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                    long (*ctrl)(BIO*, int, long, void*))
    {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "VeltoClientDtls");
        if (method != nullptr) {
            BIO_meth_set_write(method, write);
            BIO_meth_set_read(method, read);
            BIO_meth_set_ctrl(method, ctrl);
        }
    }
    ~BioMethodHolder() { BIO_meth_free(method); }
    BIO_METHOD* method = nullptr;
};

} // namespace

// Creates no OpenSSL object; until setup runs, ssl_ is null and the handshake, read and write
// calls return Error.
OpenSSLDtls::OpenSSLDtls(std::shared_ptr<log::Logger> logger, std::string module)
    : logger_(std::move(logger)), module_(std::move(module))
{
}

OpenSSLDtls::~OpenSSLDtls()
{
    // Also releases the BIO, which the SSL object owns since SSL_set_bio.
    SSL_free(ssl_);
}

BIO_METHOD* OpenSSLDtls::bioMethod()
{
    // Built once on first use, with thread-safe initialisation, and shared by the BIOs of all
    // connections.
    static BioMethodHolder holder(&OpenSSLDtls::bioWrite, &OpenSSLDtls::bioRead, &OpenSSLDtls::bioCtrl);
    return holder.method;
}

void OpenSSLDtls::logFailure(const char* step)
{
    logOpenSSLError(logger_, module_.c_str(), step);
}

namespace {

// Either a context, or an error together with the name of the step that failed, which setup passes
// to the log.
struct ContextResult {
    std::shared_ptr<SSL_CTX> context;
    DtlsError::Code error = DtlsError::ok;
    const char* step = nullptr;
};

ContextResult buildContext(bool server, const std::string& cipherList, const std::string& groupList, bool alpnSelect,
                           int (*verify)(int, X509_STORE_CTX*),
                           SSL_CTX_alpn_select_cb_func select)
{
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method()), &SSL_CTX_free);
    if (!ctx) {
        return {nullptr, DtlsError::init_failed, "SSL_CTX_new"};
    }
    // Minimum and maximum are the same, so a peer that cannot speak DTLS 1.2 fails the handshake.
    if (SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION) != 1) {
        return {nullptr, DtlsError::default_config_failed, "set DTLS version"};
    }
    if (!cipherList.empty() && SSL_CTX_set_cipher_list(ctx.get(), cipherList.c_str()) != 1) {
        return {nullptr, DtlsError::set_config_failed, "SSL_CTX_set_cipher_list"};
    }
    if (!groupList.empty() && SSL_CTX_set1_groups_list(ctx.get(), groupList.c_str()) != 1) {
        return {nullptr, DtlsError::set_config_failed, "SSL_CTX_set1_groups_list"};
    }
    // Peers are known by their key's fingerprint, judged by the application.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify);
    // Without this callback a server ignores the client's ALPN offer; with it, an offer that
    // shares no name is refused.
    if (alpnSelect) {
        SSL_CTX_set_alpn_select_cb(ctx.get(), select, nullptr);
    }
    return {std::move(ctx), DtlsError::ok, nullptr};
}

// Making an SSL_CTX costs most of a millisecond with OpenSSL 3, more than
// the rest of a connection's setup: the engines of the process share one
// per configuration, and each connection's certificate and key go on its
// own SSL object. Shared by every thread; a context that could not be
// built is not kept.
ContextResult sharedContext(bool server, const std::string& cipherList, const std::string& groupList,
                            bool alpnSelect, int (*verify)(int, X509_STORE_CTX*), SSL_CTX_alpn_select_cb_func select)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<SSL_CTX>> contexts;
    // The key holds whatever changes the context. A server with ALPN, cipher list "X" and groups
    // "X25519:P-256" gives "saX|X25519:P-256". The protocol names are left out because the
    // callback reads them from the connection. The callbacks are left out too, so callers must
    // pass the same ones every time.
    std::string key = std::string(server ? "s" : "c") + (alpnSelect ? "a" : "-") + cipherList + "|" + groupList;
    // Held during the build as well, so two threads asking for the same new configuration do not
    // both pay for it.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = contexts.find(key);
    if (it != contexts.end()) {
        return {it->second, DtlsError::ok, nullptr};
    }
    ContextResult built = buildContext(server, cipherList, groupList, alpnSelect, verify, select);
    if (built.context) {
        contexts.emplace(key, built.context);
    }
    return built;
}

} // namespace

boost::system::error_code OpenSSLDtls::setup(const OpenSSLDtlsOptions& options)
{
    bool server = options.role == 1;
    ERR_clear_error();
    ContextResult context = sharedContext(server, options.cipherList, options.groupList,
                                          server && !options.alpnProtocols.empty(), &OpenSSLDtls::verifyCallback,
                                          &OpenSSLDtls::alpnSelectCallback);
    if (!context.context) {
        logFailure(context.step);
        return context.error;
    }
    ctx_ = std::move(context.context);

    // A repeated setup drops the previous connection here; on the first call the pointer is null
    // and nothing happens.
    SSL_free(ssl_);
    ssl_ = SSL_new(ctx_.get());
    if (ssl_ == nullptr) {
        logFailure("SSL_new");
        return DtlsError::init_failed;
    }
    // Has to precede the handshake, since the callbacks look the connection up here.
    SSL_set_ex_data(ssl_, kExDataIndex, this);
    SSL_set_info_callback(ssl_, &OpenSSLDtls::infoCallback);

    X509* certificate = options.parsedCertificate.get();
    // Keeps a certificate parsed here alive until SSL_use_certificate has taken its own reference;
    // one handed in already parsed stays with the options.
    X509Ptr parsedCertificate;
    if (certificate == nullptr && !options.certificate.empty()) {
        parsedCertificate = parseCertificate(options.certificate);
        if (!parsedCertificate) {
            logFailure("parse certificate");
            return DtlsError::parse_public_key_failed;
        }
        certificate = parsedCertificate.get();
    }
    if (certificate != nullptr) {
        if (SSL_use_certificate(ssl_, certificate) != 1) {
            logFailure("SSL_use_certificate");
            return DtlsError::set_config_failed;
        }
    }
    EVP_PKEY* key = options.parsedPrivateKey.get();
    EvpPkeyPtr parsedKey;
    if (key == nullptr && !options.privateKey.empty()) {
        parsedKey = parsePrivateKey(options.privateKey);
        if (!parsedKey) {
            logFailure("parse private key");
            return DtlsError::parse_private_key_failed;
        }
        key = parsedKey.get();
    }
    if (key != nullptr) {
        // The certificate is already set at this point, so the check can compare the two and
        // reject a key that belongs to another certificate.
        if (SSL_use_PrivateKey(ssl_, key) != 1 || SSL_check_private_key(ssl_) != 1) {
            logFailure("SSL_use_PrivateKey");
            return DtlsError::set_config_failed;
        }
    }

    // ALPN wire format: one length byte, then the name, so "h2" becomes 02 68 32. The length must
    // fit that byte and must not be zero. A client sends this list; a server keeps it for
    // alpnSelectCallback.
    alpnWire_.clear();
    for (const auto& name : options.alpnProtocols) {
        if (name.empty() || name.size() > 255) {
            return DtlsError::set_config_failed;
        }
        alpnWire_.push_back(static_cast<uint8_t>(name.size()));
        alpnWire_.insert(alpnWire_.end(), name.begin(), name.end());
    }

    if (!server) {
        // Unlike its neighbours, SSL_set_alpn_protos returns 0 on success.
        if (!alpnWire_.empty() &&
            SSL_set_alpn_protos(ssl_, alpnWire_.data(), static_cast<unsigned int>(alpnWire_.size())) != 0) {
            logFailure("SSL_set_alpn_protos");
            return DtlsError::set_config_failed;
        }
        if (!options.sni.empty() && SSL_set_tlsext_host_name(ssl_, options.sni.c_str()) != 1) {
            logFailure("SSL_set_tlsext_host_name");
            return DtlsError::set_hostname_failed;
        }
    }

    BIO_METHOD* method = bioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        logFailure("BIO_new");
        return DtlsError::init_failed;
    }
    BIO_set_data(bio, this);
    // OpenSSL refuses to read or write a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and the SSL object takes over its single reference, so it
    // must not be freed here.
    SSL_set_bio(ssl_, bio, bio);

    // Never ask the BIO for a path MTU; keep every handshake datagram within 1184 bytes.
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, kMtu);
    DTLS_set_timer_cb(ssl_, &OpenSSLDtls::dtlsTimerCallback);

    if (server) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
    }
    ERR_clear_error();
    return DtlsError::ok;
}

// Due timer work comes first because it may resend the last flight or end the handshake, in which
// case the record is not looked at. Output of either step lands in outgoing_, so the owner should
// collect packets after each call, whatever the result.
OpenSSLDtlsResult OpenSSLDtls::handshake(std::span<const uint8_t> record, TimePoint now)
{
    if (ssl_ == nullptr) {
        return OpenSSLDtlsResult::Error;
    }
    ERR_clear_error();
    if (deadline_ && now >= *deadline_) {
        deadline_.reset();
        // The wait that just ran out was the longest of the schedule, so the handshake is given up
        // instead of resending.
        if (retransmissionTimeoutUs_ >= kLastTimeoutUs) {
            VELTO_LOG_DEBUG(logger_, module_, "DTLS handshake timed out");
            handshakeTimedOut_ = true;
            return OpenSSLDtlsResult::Error;
        }
        // Does nothing if OpenSSL's own clock has not reached the timeout yet; updateDeadline then
        // sets a new deadline for the rest.
        if (DTLSv1_handle_timeout(ssl_) < 0) {
            logFailure("DTLSv1_handle_timeout");
            return OpenSSLDtlsResult::Error;
        }
    }
    // Borrowed, not copied: the record has to stay valid only until SSL_do_handshake returns.
    pendingData_ = record.data();
    pendingLength_ = record.size();
    int result = SSL_do_handshake(ssl_);
    pendingData_ = nullptr;
    pendingLength_ = 0;
    if (result == 1) {
        deadline_.reset();
        return OpenSSLDtlsResult::Ok;
    }
    OpenSSLDtlsResult mapped = mapSslError(result, "handshake");
    if (mapped == OpenSSLDtlsResult::WantMore) {
        updateDeadline(now);
    } else {
        deadline_.reset();
    }
    return mapped;
}

OpenSSLDtlsResult OpenSSLDtls::handleTimeout(TimePoint now)
{
    // With an empty record bioRead reports that nothing is there, so the step can only resend,
    // give up or go on waiting.
    return handshake({}, now);
}

OpenSSLDtlsResult OpenSSLDtls::read(std::span<const uint8_t> record, std::vector<std::vector<uint8_t>>& out)
{
    return readEach(record, [&out](std::span<const uint8_t> message) {
        out.emplace_back(message.begin(), message.end());
        return true;
    });
}

bool OpenSSLDtls::beginRead(std::span<const uint8_t> record)
{
    if (ssl_ == nullptr) {
        return false;
    }
    // Allocated on the first read and then reused, so a connection that has not read yet does not
    // hold the 16 KB.
    if (readBuffer_.empty()) {
        readBuffer_.resize(kMaxRecordPlaintext);
    }
    pendingData_ = record.data();
    pendingLength_ = record.size();
    // Once per datagram: a read that succeeds leaves the error queue empty.
    ERR_clear_error();
    return true;
}

int OpenSSLDtls::readOne()
{
    return SSL_read(ssl_, readBuffer_.data(), static_cast<int>(readBuffer_.size()));
}

// Used when the callback stops early: the borrowed pointer must not outlive the caller's record.
void OpenSSLDtls::endRead()
{
    pendingData_ = nullptr;
    pendingLength_ = 0;
}

OpenSSLDtlsResult OpenSSLDtls::endRead(int result, bool any)
{
    // Comes first because SSL_get_error depends on the state the failed read left behind.
    OpenSSLDtlsResult mapped = mapSslError(result, "SSL_read");
    endRead();
    // Running out of input is the normal end of a datagram. It counts as Ok once a message was
    // delivered, and as WantMore if the datagram held none, such as a lone handshake record.
    if (mapped == OpenSSLDtlsResult::WantMore && any) {
        return OpenSSLDtlsResult::Ok;
    }
    return mapped;
}

OpenSSLDtlsResult OpenSSLDtls::write(std::span<const uint8_t> message)
{
    if (ssl_ == nullptr || message.size() > static_cast<std::size_t>(INT_MAX)) {
        return OpenSSLDtlsResult::Error;
    }
    ERR_clear_error();
    int result = SSL_write(ssl_, message.data(), static_cast<int>(message.size()));
    if (result > 0) {
        return OpenSSLDtlsResult::Ok;
    }
    OpenSSLDtlsResult mapped = mapSslError(result, "SSL_write");
    // bioWrite does not ask for a retry, so WantMore here means OpenSSL waits for the peer, as
    // before the handshake is finished. The message is not kept for later, hence Error.
    return mapped == OpenSSLDtlsResult::WantMore ? OpenSSLDtlsResult::Error : mapped;
}

std::vector<OpenSSLDtls::Buffer> OpenSSLDtls::takeOutgoingPackets()
{
    std::vector<Buffer> packets;
    packets.swap(outgoing_);
    return packets;
}

void OpenSSLDtls::recycleOutgoing(std::vector<Buffer>&& packets)
{
    // Taken back only while nothing new is queued, since the swap would otherwise lose those
    // packets. Clearing the list first drops its references, which lets takeBuffer reuse the
    // buffers.
    if (outgoing_.empty() && outgoing_.capacity() < packets.capacity()) {
        packets.clear();
        outgoing_.swap(packets);
    }
}

// Queues the close alert in outgoing_, so the owner still has to send it. The peer's answer is not
// awaited, and a failure, for example in the middle of a handshake, is ignored.
void OpenSSLDtls::closeNotify()
{
    if (ssl_ == nullptr) {
        return;
    }
    ERR_clear_error();
    if (SSL_shutdown(ssl_) < 0) {
        ERR_clear_error();
    }
}

void OpenSSLDtls::stop()
{
    stopped_ = true;
    deadline_.reset();
}

std::string OpenSSLDtls::getAlpnProtocol() const
{
    if (ssl_ == nullptr) {
        return {};
    }
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    if (data == nullptr || length == 0) {
        return {};
    }
    // The name is not null-terminated and belongs to the SSL object, so it is copied by length.
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::optional<Fingerprint> OpenSSLDtls::getPeerFingerprint() const
{
    if (ssl_ == nullptr) {
        return std::nullopt;
    }
    // A borrowed pointer that must not be freed. It is null before the peer's certificate has
    // arrived, or if a client sent none.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (peer == nullptr) {
        return std::nullopt;
    }
    return fingerprintFromCertificate(peer);
}

int OpenSSLDtls::negotiatedGroup() const
{
    if (ssl_ == nullptr || SSL_is_init_finished(ssl_) != 1) {
        return 0;
    }
    return static_cast<int>(SSL_get_negotiated_group(ssl_));
}

unsigned int OpenSSLDtls::nextRetransmissionTimeout(unsigned int previous)
{
    if (previous == 0) {
        return kFirstTimeoutUs;
    }
    // 32 seconds is past the 30 second limit, so the next wait is 60 seconds and not 64.
    if (previous >= kDoublingLimitUs) {
        return kLastTimeoutUs;
    }
    return previous * 2;
}

// Call it directly after the failed SSL call, before other OpenSSL work on the same thread,
// because SSL_get_error also reads the thread's error queue. Retry and orderly close are sorted
// out first; what remains is a failure, told apart by the last fatal alert received.
OpenSSLDtlsResult OpenSSLDtls::mapSslError(int result, const char* step)
{
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return OpenSSLDtlsResult::WantMore;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        VELTO_LOG_TRACE(logger_, module_, "{}: the peer closed the connection", step);
        return OpenSSLDtlsResult::PeerClosed;
    }
    if (lastFatalAlert_ == kAlertInternalError) {
        ERR_clear_error();
        return OpenSSLDtlsResult::PeerInternalError;
    }
    logFailure(step);
    return OpenSSLDtlsResult::Error;
}

void OpenSSLDtls::updateDeadline(TimePoint now)
{
    timeval remaining{};
    // After stop no deadline comes back, even if OpenSSL's timer is still running. Without a
    // running timer there is nothing to wait for either.
    if (stopped_ || DTLSv1_get_timeout(ssl_, &remaining) != 1) {
        deadline_.reset();
        return;
    }
    // OpenSSL measures the remaining time against its own clock; the deadline
    // is in the owner's.
    auto wait = std::chrono::seconds(std::max<long long>(remaining.tv_sec, 0)) +
                std::chrono::microseconds(std::max<long long>(remaining.tv_usec, 0));
    deadline_ = util::deadlineAfter(now, wait);
}

// Each call becomes one datagram. For 100 bytes the buffer is 116 long: 16 zero bytes of headroom,
// then the data from offset 16.
int OpenSSLDtls::bioWrite(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    auto* engine = static_cast<OpenSSLDtls*>(BIO_get_data(bio));
    if (engine == nullptr || length < 0) {
        return -1;
    }
    Buffer buffer = engine->takeBuffer(static_cast<std::size_t>(length) + kHeadroom);
    // A reused buffer still holds its old bytes, which resize does not clear.
    std::memset(buffer->data(), 0, kHeadroom);
    if (length > 0) {
        std::memcpy(buffer->data() + kHeadroom, data, static_cast<std::size_t>(length));
    }
    engine->outgoing_.push_back(std::move(buffer));
    return length;
}

OpenSSLDtls::Buffer OpenSSLDtls::takeBuffer(std::size_t size)
{
    // Datagrams leave in the order they were written, so the buffer after
    // the last one taken is usually free again; a few are looked at.
    for (std::size_t tries = 0; tries < 4 && !pool_.empty(); tries++) {
        Buffer& candidate = pool_[poolCursor_++ % pool_.size()];
        // A count of one means that just the pool holds it, so no earlier send can still be
        // reading the bytes. The returned copy raises the count and so reserves the buffer.
        if (candidate.use_count() == 1) {
            candidate->resize(size);
            return candidate;
        }
    }
    auto fresh = std::make_shared<std::vector<uint8_t>>(size);
    // Once the pool holds 64 buffers, further ones are used once and freed with their last holder.
    if (pool_.size() < kBufferPool) {
        pool_.push_back(fresh);
    }
    return fresh;
}

int OpenSSLDtls::bioRead(BIO* bio, char* buffer, int length)
{
    BIO_clear_retry_flags(bio);
    auto* engine = static_cast<OpenSSLDtls*>(BIO_get_data(bio));
    if (engine == nullptr || length < 0) {
        return -1;
    }
    if (engine->pendingData_ == nullptr || engine->pendingLength_ == 0) {
        // The retry flag makes SSL_get_error answer WANT_READ; a bare -1 would look like a broken
        // transport.
        BIO_set_retry_read(bio);
        return -1;
    }
    // One record per datagram: whatever OpenSSL does not take now is gone.
    std::size_t n = std::min(engine->pendingLength_, static_cast<std::size_t>(length));
    std::memcpy(buffer, engine->pendingData_, n);
    // Cleared at once so that the next read finds nothing, which is what ends the loop in
    // readEach.
    engine->pendingData_ = nullptr;
    engine->pendingLength_ = 0;
    return static_cast<int>(n);
}

long OpenSSLDtls::bioCtrl(BIO*, int command, long, void*)
{
    // OpenSSL flushes after writing a flight and treats anything but success as an error. Other
    // commands get 0, meaning unsupported or nothing pending.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Lets the handshake go on whatever the chain check found, as self-signed certificates would fail
// it. The owner has to compare getPeerFingerprint itself.
int OpenSSLDtls::verifyCallback(int, X509_STORE_CTX*)
{
    return 1;
}

int OpenSSLDtls::alpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void*)
{
    auto* engine = engineOf(ssl);
    unsigned char* selected = nullptr;
    if (engine == nullptr ||
        SSL_select_next_proto(&selected, outlen, engine->alpnWire_.data(),
                              static_cast<unsigned int>(engine->alpnWire_.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

void OpenSSLDtls::infoCallback(const SSL* ssl, int where, int value)
{
    OpenSSLDtls* engine = engineOf(ssl);
    if (engine == nullptr || (where & SSL_CB_ALERT) == 0) {
        return;
    }
    bool received = (where & SSL_CB_READ) != 0;
    VELTO_LOG_TRACE(engine->logger_, engine->module_, "DTLS alert {}: {} {}", received ? "received" : "sent",
                    SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
    // The value holds the level in the high byte and the description in the low one: 0x0250 is
    // level 2, fatal, and alert 80. Alerts we send are left out, since mapSslError asks what the
    // peer reported.
    if (received && (value >> 8) == kAlertLevelFatal) {
        engine->lastFatalAlert_ = value & 0xFF;
    }
}

// OpenSSL passes 0 when it starts the timer for a new flight and the current wait when that one
// expires. The result is also stored so that handshake can tell when the last wait has run out.
unsigned int OpenSSLDtls::dtlsTimerCallback(SSL* ssl, unsigned int previousUs)
{
    unsigned int next = nextRetransmissionTimeout(previousUs);
    if (OpenSSLDtls* engine = engineOf(ssl)) {
        engine->retransmissionTimeoutUs_ = next;
    }
    return next;
}

} // namespace velto
