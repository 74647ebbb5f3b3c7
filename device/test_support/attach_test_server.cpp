/*
 * Plays an attach service for tests: a DTLS server that answers CoAP requests and keep-alives from
 * one client at a time, as scripted steps direct. Datagrams come from a worker thread, or through
 * receive when the socket is shared, and pass through handleDatagram, handleRecord and answerCoap.
 * OpenSSL works on memory BIOs only, so flush carries its output to the socket. Each new handshake
 * replaces the session and takes the next step. One mutex guards the session, the script and the
 * event log, on which tests wait by event name.
 */
#include "attach_test_server.h"

#include <coap/velto_coap_codec.h>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace velto_test {

namespace {

using json = nlohmann::json;

// The text is copied out before BIO_free, because the memory BIO owns the bytes that data points
// to.
std::string pemOf(int (*write)(BIO*, void*), void* object)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, (size_t)length);
    BIO_free(bio);
    return text;
}

// Gives the certificate writer the void* signature pemOf calls, as writeKey does for keys; calling
// the OpenSSL functions through a cast pointer would be undefined.
int writeCert(BIO* bio, void* x)
{
    return PEM_write_bio_X509(bio, (X509*)x);
}

int writeKey(BIO* bio, void* k)
{
    return PEM_write_bio_PrivateKey(bio, (EVP_PKEY*)k, nullptr, nullptr, 0, nullptr, nullptr);
}

// A null issuer makes a self-signed certificate: the subject's own name becomes the issuer name,
// and the caller passes the same key twice. The caller owns the result.
X509* makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      bool isCa)
{
    X509* x = X509_new();
    // X.509 versions count from 0, so 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit clear the serial encodes as a positive integer in at most eight bytes; a
    // first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Valid from an hour ago, so a peer whose clock runs slightly late still accepts it, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)commonName.c_str(), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, subjectKey);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the names, the key and the extension set
    // above.
    X509_sign(x, issuerKey, EVP_sha256());
    return x;
}

void* newServerContext(const TestCa& ca, const std::string& commonName)
{
    std::string certPem;
    std::string keyPem;
    ca.issue(commonName, &certPem, &keyPem);
    SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    // This suite authenticates with ECDSA, which is why TestCa issues P-256 keys; an RSA
    // certificate would leave no usable cipher.
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-CCM");
    BIO* certBio = BIO_new_mem_buf(certPem.data(), (int)certPem.size());
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), (int)keyPem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both, so the local ones are dropped.
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
           void*) -> int {
            // ALPN wire format: a length byte of 2, then the name. It is static because *out may
            // point into it after the callback returns. A client whose offer lacks the name gets a
            // fatal alert; one that sends no ALPN extension does not reach this callback.
            static const unsigned char wanted[] = {2, 'v', '5'};
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outLength, wanted, sizeof(wanted), in, inLength) !=
                OPENSSL_NPN_NEGOTIATED) {
                return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return ctx;
}

bool isClientHello(const uint8_t* data, size_t length)
{
    // A DTLS record header takes 13 bytes: type 22 is a handshake, bytes 3 and 4 are the epoch, 0
    // before encryption, and byte 13 is the handshake type, 1 for a ClientHello. The length test
    // comes first so that byte 13 can be read.
    return length > 13 && data[0] == 22 && data[3] == 0 && data[4] == 0 && data[13] == 1;
}

// The client random of a ClientHello: the same in a retransmission, new in
// every new handshake.
std::vector<uint8_t> clientRandomOf(const uint8_t* data, size_t length)
{
    // This makes 27, so the random ends at byte 59. A shorter datagram gives an empty vector,
    // which handleDatagram treats as no new handshake.
    const size_t at = 13 + 12 + 2;  // record header, handshake header, version
    return length >= at + 32 ? std::vector<uint8_t>(data + at, data + at + 32) : std::vector<uint8_t>();
}

// Repeats the request's message ID and token so that the client can match the answer, and
// acknowledges a confirmable request in the same message. The result is empty when encoding ends
// in null.
std::vector<uint8_t> coapAnswer(const velto_coap_message& request, uint16_t code, const std::vector<uint8_t>& body,
                                bool cbor)
{
    std::vector<uint8_t> out(body.size() + 64);
    velto_coap_header header{};
    header.type = request.type == VELTO_COAP_TYPE_CONFIRMABLE ? VELTO_COAP_TYPE_ACKNOWLEDGMENT
                                                               : VELTO_COAP_TYPE_NON_CONFIRMABLE;
    // The class goes in the top three bits and the detail in the low five: 201 becomes 2 << 5 | 1
    // = 0x41, and 404 becomes 0x84.
    header.code = (uint8_t)((code / 100) << 5 | (code % 100));
    header.messageId = request.messageId;
    memcpy(header.token, request.token, request.tokenLength);
    header.tokenLength = request.tokenLength;
    uint8_t* end = out.data() + out.size();
    uint8_t* p = velto_coap_encode_header(&header, out.data(), end);
    if (cbor) {
        // 60 is the registered CoAP content format for CBOR.
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT, 60, p, end);
    }
    p = velto_coap_encode_payload(body.data(), body.size(), p, end);
    out.resize(p != nullptr ? (size_t)(p - out.data()) : 0);
    return out;
}

}  // namespace

TestCa::TestCa(const std::string& name)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    key_ = key;
    X509* cert = makeCertificate(key, name, nullptr, key, true);
    cert_ = cert;
    certificatePem_ = pemOf(&writeCert, cert);
}

TestCa::~TestCa()
{
    X509_free((X509*)cert_);
    EVP_PKEY_free((EVP_PKEY*)key_);
}

// Makes a fresh key on each call. Only the PEM texts leave, so both OpenSSL objects are freed
// here.
void TestCa::issue(const std::string& commonName, std::string* certificatePem, std::string* keyPem) const
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = makeCertificate(key, commonName, (X509*)cert_, (EVP_PKEY*)key_, false);
    *certificatePem = pemOf(&writeCert, cert);
    *keyPem = pemOf(&writeKey, key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// One client's connection and the script step it took. A dead session is kept, so that repeats of
// its ClientHello are recognised, but handles nothing more; a silent one still decrypts but leaves
// requests unanswered. ssl stays null when access is denied, which SSL_free accepts.
struct AttachTestServer::Session {
    SSL* ssl = nullptr;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    Step step;
    std::vector<uint8_t> clientRandom;
    bool handshakeDone = false;
    bool dead = false;
    bool silent = false;
    ~Session() { SSL_free(ssl); }
};

AttachTestServer::AttachTestServer(const TestCa& ca, const std::string& commonName, uint16_t port)
{
    trustedCtx_ = newServerContext(ca, commonName);
    // Same common name but a different authority, so a BAD_CERTIFICATE step differs from the
    // normal case in the chain and not in the name.
    untrustedCtx_ = newServerContext(otherCa_, commonName);
    if (bindSocket(port)) {
        thread_ = std::thread([this] { run(); });
    }
}

// The socket remains its owner's: stop leaves it open, restart refuses, and the owner passes
// datagrams in through receive.
AttachTestServer::AttachTestServer(const TestCa& ca, const std::string& commonName, SharedSocket socket)
    : fd_(socket.fd), sharedSocket_(true)
{
    trustedCtx_ = newServerContext(ca, commonName);
    untrustedCtx_ = newServerContext(otherCa_, commonName);
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd_, (sockaddr*)&a, &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

AttachTestServer::~AttachTestServer()
{
    // Joins the worker first, since it uses the session and both contexts.
    stop();
    delete session_;
    SSL_CTX_free((SSL_CTX*)trustedCtx_);
    SSL_CTX_free((SSL_CTX*)untrustedCtx_);
}

bool AttachTestServer::bindSocket(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ < 0 || bind(fd_, (sockaddr*)&a, sizeof(a)) != 0) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        return false;
    }
    // With port 0 the system picks one; reading it back lets restart bind the same port again.
    socklen_t length = sizeof(a);
    getsockname(fd_, (sockaddr*)&a, &length);
    port_ = ntohs(a.sin_port);
    return true;
}

void AttachTestServer::stop()
{
    stop_ = true;
    // The worker waits at most 20 ms per pass, so it soon sees the flag. The socket is closed
    // after the join because the worker uses fd_ until then.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0 && !sharedSocket_) {
        close(fd_);
        fd_ = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    delete session_;
    session_ = nullptr;
}

// Comes back on the same port without a session, so a client still using its old keys gets no
// answer until it starts a new handshake. The remaining script and the event log are kept.
bool AttachTestServer::restart()
{
    if (sharedSocket_) {
        return false;
    }
    stop();
    // Cleared before the new thread starts, or its loop would end at once.
    stop_ = false;
    if (!bindSocket(port_)) {
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Replaces the steps not yet taken; a session under way keeps its own copy of its step.
void AttachTestServer::script(std::vector<Step> steps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(steps.begin(), steps.end());
}

// The caller must hold mutex_, as the handlers reached from run and receive do; locking it here
// again would deadlock.
void AttachTestServer::note(const std::string& event)
{
    events_.push_back(event);
    cv_.notify_all();
}

std::vector<std::string> AttachTestServer::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t AttachTestServer::count(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) {
        n += e == event ? 1 : 0;
    }
    return n;
}

// Counts over the whole log, including events from before the call: waiting for a second "hello"
// takes times = 2, even if the first came long ago.
bool AttachTestServer::waitFor(const std::string& event, size_t times, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& e : events_) {
            n += e == event ? 1 : 0;
        }
        return n >= times;
    });
}

std::string AttachTestServer::lastAttachStart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAttachStart_;
}

uint16_t AttachTestServer::devicePort()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr || session_->peer.ss_family != AF_INET) {
        return 0;
    }
    return ntohs(((const sockaddr_in*)&session_->peer)->sin_port);
}

std::vector<std::vector<uint8_t>> AttachTestServer::otherRecords()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return otherRecords_;
}

void AttachTestServer::setFcmAnswer(uint16_t coapCode, uint16_t status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fcmCoapCode_ = coapCode;
    fcmStatus_ = status;
    fcmBody_ = body;
}

void AttachTestServer::setStun(const std::string& host, uint16_t port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stunHost_ = host;
    stunPort_ = port;
}

// Runs the DTLS work on the calling thread, under the same lock as the worker's timeout handling.
void AttachTestServer::receive(const uint8_t* data, size_t length, const void* from, unsigned fromLength)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handleDatagram(data, length, from, fromLength);
}

// The address buffer must hold a full socket address; *length is only written, not read as a
// capacity.
bool AttachTestServer::peer(void* address, unsigned* length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr || session_->dead) {
        return false;
    }
    memcpy(address, &session_->peer, session_->peerLength);
    *length = session_->peerLength;
    return true;
}

// Refuses until the handshake is done and once the session is dead. A silent session can still
// send this way.
bool AttachTestServer::sendRecord(const std::vector<uint8_t>& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr || !session_->handshakeDone || session_->dead) {
        return false;
    }
    SSL_write(session_->ssl, record.data(), (int)record.size());
    flush(*session_);
    return true;
}

// Needed after each OpenSSL step that may write, since the bytes would otherwise stay in the
// memory BIO and not reach the client.
void AttachTestServer::flush(Session& s)
{
    BIO* wbio = SSL_get_wbio(s.ssl);
    uint8_t buffer[2048];
    while (BIO_ctrl_pending(wbio) > 0) {
        int n = BIO_read(wbio, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        sendto(fd_, buffer, (size_t)n, 0, (const sockaddr*)&s.peer, s.peerLength);
    }
}

void AttachTestServer::run()
{
    // Bounded by the owner: stop() ends it.
    while (!stop_) {
        // On a shared socket the owner receives; only the timeouts run here.
        pollfd p{fd_, POLLIN, 0};
        // With no descriptor to watch, poll is a plain 20 ms sleep. Waiting happens before the
        // lock is taken, so tests can read the log meanwhile.
        int ready = poll(sharedSocket_ ? nullptr : &p, sharedSocket_ ? 0 : 1, 20);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready > 0) {
            uint8_t buffer[2048];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, (sockaddr*)&from, &fromLength);
            if (n > 0) {
                handleDatagram(buffer, (size_t)n, &from, fromLength);
            }
        }
        // Lost handshake flights are resent by timer, and with memory BIOs nothing else drives
        // that timer; the call does nothing until it is due. The dead test also keeps out an
        // access-denied session, whose ssl is null.
        if (session_ != nullptr && !session_->handshakeDone && !session_->dead) {
            DTLSv1_handle_timeout(session_->ssl);
            flush(*session_);
        }
    }
}

// Takes one datagram, with mutex_ held by the caller: it may open a session, advance the handshake
// or yield application records.
void AttachTestServer::handleDatagram(const uint8_t* data, size_t length, const void* from, unsigned fromLength)
{
    // A new handshake takes the next step, also while the last one is
    // unfinished (the device gave up on it); a retransmitted ClientHello
    // does not.
    std::vector<uint8_t> random = isClientHello(data, length) ? clientRandomOf(data, length) : std::vector<uint8_t>();
    if (!random.empty() && (session_ == nullptr || session_->clientRandom != random)) {
        delete session_;
        session_ = new Session();
        session_->clientRandom = random;
        memcpy(&session_->peer, from, fromLength);
        session_->peerLength = fromLength;
        // With the script used up, the session keeps a default Step.
        if (!script_.empty()) {
            session_->step = script_.front();
            script_.pop_front();
        }
        note("hello");
        if (session_->step.kind == Step::ACCESS_DENIED) {
            // A fatal access_denied alert in a plaintext record of epoch 0.
            static const uint8_t alert[] = {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 49};
            sendto(fd_, alert, sizeof(alert), 0, (const sockaddr*)&session_->peer, session_->peerLength);
            // A repeat of the same ClientHello now matches clientRandom and ends at the dead test
            // below, so it takes no further step and gets no second alert.
            session_->dead = true;
            return;
        }
        SSL_CTX* ctx = (SSL_CTX*)(session_->step.kind == Step::BAD_CERTIFICATE ? untrustedCtx_ : trustedCtx_);
        session_->ssl = SSL_new(ctx);
        // The SSL object owns both BIOs from here on; the first takes received datagrams, the
        // second collects output for flush.
        SSL_set_bio(session_->ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        // A memory BIO knows no path MTU, so the query is switched off and 1400 bytes are set by
        // hand.
        SSL_set_options(session_->ssl, SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(session_->ssl, 1400);
        SSL_set_accept_state(session_->ssl);
    }
    // Also drops datagrams from an address other than the session's, such as late ones from a
    // client's earlier socket.
    if (session_ == nullptr || session_->dead || session_->ssl == nullptr ||
        memcmp(&session_->peer, from, fromLength) != 0) {
        return;
    }
    Session& s = *session_;
    BIO_write(SSL_get_rbio(s.ssl), data, (int)length);
    if (!s.handshakeDone) {
        int ret = SSL_do_handshake(s.ssl);
        flush(s);
        if (ret == 1) {
            // Goes on to the read loop, since the same datagram may carry application data behind
            // the last handshake message.
            s.handshakeDone = true;
        } else {
            int error = SSL_get_error(s.ssl, ret);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                s.dead = true;
                note("handshake failed");
                // The error queue belongs to the thread, and a leftover entry would make
                // SSL_get_error misjudge a later call.
                ERR_clear_error();
            }
            return;
        }
    }
    // One datagram may hold several records, so this reads until none is left. Running out is the
    // normal end; a close notification or a failure marks the session dead.
    for (;;) {
        uint8_t record[2048];
        int n = SSL_read(s.ssl, record, sizeof(record));
        if (n <= 0) {
            int error = SSL_get_error(s.ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
                s.dead = true;
                note("closed");
                ERR_clear_error();
            }
            break;
        }
        // Silence is tested after decrypting, so a client that closes is still noted.
        if (!s.silent) {
            handleRecord(s, std::vector<uint8_t>(record, record + n));
        }
    }
    flush(s);
}

void AttachTestServer::handleRecord(Session& s, const std::vector<uint8_t>& record)
{
    if (record.empty()) {
        return;
    }
    // CoAP version 1 puts 01 in the top two bits, which gives first bytes 0x40 to 0x7F.
    if (record[0] >= 0x40 && record[0] <= 0x7F) {
        std::vector<uint8_t> answer = answerCoap(s, record);
        if (!answer.empty()) {
            SSL_write(s.ssl, answer.data(), (int)answer.size());
        }
        return;
    }
    if (record.size() >= 18 && record[0] == 0x04 && record[1] == 0x03) {
        note("keep-alive");
        std::vector<uint8_t> answer = record;
        // The answer is the request's first 18 bytes with the second byte changed from 3 to 4;
        // bytes 2 to 17 go back as they came, and anything longer is cut.
        answer.resize(18);
        answer[1] = 0x04;
        SSL_write(s.ssl, answer.data(), (int)answer.size());
        return;
    }
    otherRecords_.push_back(record);
    cv_.notify_all();
}

// An empty result means that nothing is sent, as for an undecodable message, an empty one or an
// acknowledgement.
std::vector<uint8_t> AttachTestServer::answerCoap(Session& s, const std::vector<uint8_t>& request)
{
    velto_coap_message m{};
    if (!velto_coap_decode_message(request.data(), request.size(), &m) || m.code == 0 ||
        m.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT) {
        return {};
    }
    std::string path;
    velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, m.options, m.options != nullptr ? m.options + m.optionsLength : nullptr);
    // Each find moves on to the next path option, so the segments "device" and "sct" join to
    // "device/sct".
    while (m.options != nullptr && velto_coap_option_iterator_find(VELTO_COAP_OPTION_URI_PATH, &it) != nullptr) {
        path += (path.empty() ? "" : "/") + std::string((const char*)it.valueBegin, (size_t)(it.valueEnd - it.valueBegin));
    }
    json body = json::parse("null");
    if (m.payload != nullptr) {
        // With exceptions off, broken CBOR yields a discarded value and does not throw out of the
        // parser.
        body = json::from_cbor(m.payload, m.payload + m.payloadLength, true, false);
    }
    const Step& step = s.step;
    if (path == "device/attach-start") {
        lastAttachStart_ = body.dump();
        note("attach-start");
        json answer;
        switch (step.kind) {
            case Step::REDIRECT:
                answer = {{"Status", 1},
                          {"Redirect",
                           {{"Host", step.host}, {"Port", step.port},
                            {"Fingerprint", json::binary(std::vector<uint8_t>(32, 0))}}}};
                break;
            case Step::STATUS: answer = {{"Status", step.status}}; break;
            case Step::REST_ERROR: {
                json error = {{"Error", {{"Code", step.restCode}, {"Message", step.message}}}};
                return coapAnswer(m, step.coapCode, json::to_cbor(error), true);
            }
            // GO_SILENT is also answered with success here, as it takes effect only at attach-end.
            default:
                answer = {{"Status", 0}};
                if (!stunHost_.empty()) {
                    answer["Stun"] = {{"Host", stunHost_}, {"Port", stunPort_}};
                }
                if (step.keepAliveInterval != 0) {
                    answer["KeepAlive"] = {{"Interval", step.keepAliveInterval},
                                           {"RetryInterval", step.keepAliveRetryInterval},
                                           {"MaxRetries", step.keepAliveMaxRetries}};
                }
                break;
        }
        return coapAnswer(m, 201, json::to_cbor(answer), true);
    }
    if (path == "device/attach-end") {
        note("attach-end");
        std::vector<uint8_t> answer = coapAnswer(m, 201, {}, false);
        // This answer still goes out: the flag is tested before a record is handled, so silence
        // starts with the next one.
        if (step.kind == Step::GO_SILENT) {
            s.silent = true;
        }
        return answer;
    }
    if (path == "device/sct") {
        std::string tokens;
        for (const auto& t : body) {
            tokens += (tokens.empty() ? "" : ",") + t.get<std::string>();
        }
        // Tokens a and b are noted as "sct a,b", the exact text a test has to wait for; with no
        // tokens the note keeps its trailing space.
        note("sct " + tokens);
        return coapAnswer(m, 204, {}, false);
    }
    if (path == "device/fcm/send") {
        note("fcm " + body.value("ProjectId", std::string()) + " " + body.value("Body", std::string()));
        // StatusCode travels inside the body and is independent of the CoAP code, so a test can
        // put a 500 inside a 201.
        json answer = {{"StatusCode", fcmStatus_}, {"Body", fcmBody_}};
        return coapAnswer(m, fcmCoapCode_, json::to_cbor(answer), true);
    }
    return coapAnswer(m, 404, {}, false);
}

}  // namespace velto_test
