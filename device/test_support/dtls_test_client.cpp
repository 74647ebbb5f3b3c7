/*
 * Runs an mbedtls DTLS client over a loopback UDP socket, with a CoAP request loop on top. mbedtls
 * moves its bytes through two static callbacks that add or strip a 16-byte header, so the
 * handshake, send and receive calls deal in plain records. The constructor sets everything up, and
 * a handshake has to succeed before records can pass. CoapTestClient only borrows the client by
 * reference, so the client must outlive it.
 */
#include "dtls_test_client.h"

#include "device_fixture.h"

#include <coap/velto_coap_codec.h>
#include <modules/mbedtls/vm_mbedtls_keys.h>
#include <platform/vp_allocator.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include <chrono>
#include <cstring>
#include <random>

namespace velto_test {

namespace {
// mbedtls keeps pointers to both lists instead of copying them, so they need static storage, and
// each ends with a zero or null entry. With one suite and one protocol offered, the device has
// nothing else to pick.
const int ciphers[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM, 0};
const char* alpn[] = {"v5", nullptr};

std::string hex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string pkFingerprint(mbedtls_pk_context* pk)
{
    uint8_t der[256];
    int n = mbedtls_pk_write_pubkey_der(pk, der, sizeof(der));
    if (n <= 0) {
        return "";
    }
    uint8_t hash[32];
    // mbedtls writes the DER at the end of the buffer, so the key starts at sizeof(der) - n: a
    // 91-byte P-256 key begins at offset 165. The final 0 selects SHA-256 over SHA-224.
    mbedtls_sha256_ret(der + sizeof(der) - n, (size_t)n, hash, 0);
    return hex(hash, 32);
}
}  // namespace

DtlsTestClient::DtlsTestClient(uint16_t devicePort, uint8_t channelId, bool withCertificate)
    : devicePort_(devicePort), channelId_(channelId)
{
    std::random_device rd;
    for (auto& b : connectionId_) {
        b = (uint8_t)rd();
    }
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&ctrDrbg_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_ctr_drbg_seed(&ctrDrbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);

    char* key = nullptr;
    char* cert = nullptr;
    vm_mbedtls_create_private_key(&key);
    vm_mbedtls_create_certificate(key, &cert);
    // For PEM text mbedtls wants the terminating null counted in the length, hence the + 1. Both
    // parsers keep their own copies, so the texts can be freed right after.
    mbedtls_pk_parse_key(&key_, (const unsigned char*)key, strlen(key) + 1, nullptr, 0);
    mbedtls_x509_crt_parse(&cert_, (const unsigned char*)cert, strlen(cert) + 1);
    vp_free(key);
    vp_free(cert);
    clientFingerprint_ = pkFingerprint(&key_);

    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_ciphersuites(&conf_, ciphers);
    mbedtls_ssl_conf_alpn_protocols(&conf_, alpn);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &ctrDrbg_);
    // The device is known by its fingerprint, not by a chain.
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    // Without the certificate the key still exists and clientFingerprintHex still returns its
    // hash, but the device is shown none.
    if (withCertificate) {
        mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_);
    }
    mbedtls_ssl_conf_read_timeout(&conf_, 1000);
    // These bounds drive resending during the handshake: the wait doubles from 500 ms through 1000
    // and 2000 to 4000. The read timeout above applies once the handshake is over.
    mbedtls_ssl_conf_handshake_timeout(&conf_, 500, 4000);
    mbedtls_ssl_setup(&ssl_, &conf_);
    // DTLS in mbedtls needs a timer for its resends and does not run without one.
    mbedtls_ssl_set_timer_cb(&ssl_, &timer_, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    // mbedtls keeps this pointer and hands it to both callbacks, so the object must stay at its
    // address. The null is the receive callback without a timeout, which the timed one replaces.
    mbedtls_ssl_set_bio(&ssl_, this, &DtlsTestClient::sendCb, nullptr, &DtlsTestClient::recvTimeoutCb);
    // A 1400-byte record and the 16-byte header make 1416 bytes, within the 1600-byte buffer of
    // sendCb.
    mbedtls_ssl_set_mtu(&ssl_, 1400);
    openSocket();
}

DtlsTestClient::~DtlsTestClient()
{
    // Users go before what they point to: the context refers to the configuration, which refers to
    // the certificate, key and random generator, which in turn draws on the entropy source.
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
    mbedtls_ctr_drbg_free(&ctrDrbg_);
    mbedtls_entropy_free(&entropy_);
    if (fd_ != -1) {
        close(fd_);
    }
}

// Replaces only the socket. The DTLS state and connection id stay, so the session carries on from
// the new socket, while datagrams still queued on the old one are lost.
void DtlsTestClient::openSocket()
{
    if (fd_ != -1) {
        close(fd_);
    }
    fd_ = loopbackUdpSocket(devicePort_);
}

void DtlsTestClient::newSourcePort()
{
    openSocket();
}

int DtlsTestClient::sendCb(void* ctx, const unsigned char* buf, size_t len)
{
    DtlsTestClient* self = static_cast<DtlsTestClient*>(ctx);
    uint8_t datagram[1600];
    if (len + 16 > sizeof(datagram)) {
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    }
    // Header layout: byte 0 is 0xF0, bytes 1 to 14 the connection id, byte 15 the channel id; the
    // DTLS record starts at byte 16.
    datagram[0] = 0xF0;
    memcpy(datagram + 1, self->connectionId_, 14);
    datagram[15] = self->channelId_;
    memcpy(datagram + 16, buf, len);
    if (::send(self->fd_, datagram, len + 16, 0) < 0) {
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    self->datagramsSent_++;
    // mbedtls counts only its own bytes, so the header is left out of the result.
    return (int)len;
}

int DtlsTestClient::recvTimeoutCb(void* ctx, unsigned char* buf, size_t len, uint32_t timeout)
{
    DtlsTestClient* self = static_cast<DtlsTestClient*>(ctx);
    // mbedtls uses 0 for waiting without end; here it becomes one second to keep the wait bounded.
    // The deadline is set once, so unrelated datagrams cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout == 0 ? 1000 : timeout);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        pollfd p{self->fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) {
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        uint8_t datagram[2048];
        ssize_t n = recv(self->fd_, datagram, sizeof(datagram), 0);
        if (n <= 0) {
            continue;
        }
        self->datagramsReceived_++;
        // A datagram with another first byte, or with nothing behind the header, is kept for the
        // test and does not end the wait.
        if (datagram[0] != 0xF0 || n <= 16) {
            self->otherDatagrams.emplace_back(datagram, datagram + n);
            continue;
        }
        size_t record = (size_t)n - 16;
        if (record > len) {
            record = len;
        }
        memcpy(buf, datagram + 16, record);
        return (int)record;
    }
}

// Each mbedtls call resumes the handshake where the last one stopped. The deadline is checked only
// between calls, so a blocking call can overrun it.
bool DtlsTestClient::handshake(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int ret = mbedtls_ssl_handshake(&ssl_);
        if (ret == 0) {
            return true;
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE && ret != MBEDTLS_ERR_SSL_TIMEOUT) {
            return false;
        }
    }
    return false;
}

bool DtlsTestClient::send(const Bytes& record)
{
    return mbedtls_ssl_write(&ssl_, record.data(), record.size()) == (int)record.size();
}

// A timed-out read is tried again until the deadline; a closed connection or other error ends at
// once with false. One read can block for the whole read timeout, so with timeoutMs 500 and the
// default 1000 ms a silent device costs about a second.
bool DtlsTestClient::receive(Bytes* record, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        int ret = mbedtls_ssl_read(&ssl_, buffer, sizeof(buffer));
        if (ret > 0) {
            record->assign(buffer, buffer + ret);
            return true;
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE && ret != MBEDTLS_ERR_SSL_TIMEOUT) {
            return false;
        }
    }
    return false;
}

void DtlsTestClient::setReadTimeout(uint32_t ms)
{
    mbedtls_ssl_conf_read_timeout(&conf_, ms);
}

void DtlsTestClient::closeNotify()
{
    mbedtls_ssl_close_notify(&ssl_);
}

std::string DtlsTestClient::deviceFingerprintHex() const
{
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_);
    if (peer == nullptr) {
        return "";
    }
    return pkFingerprint((mbedtls_pk_context*)&peer->pk);
}

// Sends one request and waits for the response bearing its token. The payload is appended to the
// response, which lets request() join blocks through repeated calls.
bool CoapTestClient::exchangeOne(uint8_t method, const std::vector<std::string>& path, const Bytes& payload,
                                 bool block2, uint32_t block2Value, uint32_t token, Response* response,
                                 uint32_t* block2Out, bool* hasBlock2, int timeoutMs, int contentFormat)
{
    uint8_t buffer[1500];
    velto_coap_header h{};
    h.type = VELTO_COAP_TYPE_CONFIRMABLE;
    h.code = method;
    h.messageId = ++messageId_;
    h.tokenLength = 4;
    memcpy(h.token, &token, 4);
    uint8_t* end = buffer + sizeof(buffer);
    uint8_t* p = velto_coap_encode_header(&h, buffer, end);
    // CoAP options are written in ascending order, each as the difference from the previous
    // number. For path a/b with a content format the differences are 11, 0 and 1; a Block2 option
    // straight after the path gets 23 - 11 = 12.
    uint16_t last = 0;
    for (const auto& segment : path) {
        p = velto_coap_encode_option((uint16_t)(VELTO_COAP_OPTION_URI_PATH - last), segment.data(), segment.size(), p,
                                     end);
        last = VELTO_COAP_OPTION_URI_PATH;
    }
    if (contentFormat >= 0) {
        p = velto_coap_encode_uint_option((uint16_t)(VELTO_COAP_OPTION_CONTENT_FORMAT - last), (uint32_t)contentFormat,
                                          p, end);
        last = VELTO_COAP_OPTION_CONTENT_FORMAT;
    }
    if (block2) {
        p = velto_coap_encode_uint_option((uint16_t)(VELTO_COAP_OPTION_BLOCK2 - last), block2Value, p, end);
    }
    p = velto_coap_encode_payload(payload.data(), payload.size(), p, end);
    if (p == nullptr || !dtls_.send(Bytes(buffer, p))) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes record;
        if (!dtls_.receive(&record, 500)) {
            continue;
        }
        velto_coap_message m;
        if (!velto_coap_decode_message(record.data(), record.size(), &m)) {
            continue;
        }
        if (m.tokenLength != 4 || memcmp(m.token, &token, 4) != 0) {
            continue;  // an empty ACK or another exchange
        }
        // A confirmable response has to be acknowledged by its message id, or the device would
        // send it again. The ACK is a bare 4-byte header with code 0 and no token.
        if (m.type == VELTO_COAP_TYPE_CONFIRMABLE) {
            uint8_t ack[4];
            velto_coap_header a{};
            a.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
            a.messageId = m.messageId;
            velto_coap_encode_header(&a, ack, ack + 4);
            dtls_.send(Bytes(ack, ack + 4));
        }
        response->code = (uint8_t)m.code;
        response->payload.insert(response->payload.end(), m.payload, m.payload + m.payloadLength);
        response->hasContentFormat = m.hasContentFormat;
        response->contentFormat = m.contentFormat;
        response->blocks++;
        *hasBlock2 = m.hasBlock2;
        *block2Out = m.block2;
        return true;
    }
    return false;
}

bool CoapTestClient::request(uint8_t method, const std::vector<std::string>& path, const Bytes& payload,
                             Response* response, int timeoutMs, int contentFormat)
{
    *response = Response();
    uint32_t block2 = 0;
    bool hasBlock2 = false;
    // Every block of one download is asked for with the token of its request.
    uint32_t token = token_++;
    if (!exchangeOne(method, path, payload, false, 0, token, response, &block2, &hasBlock2, timeoutMs,
                     contentFormat)) {
        return false;
    }
    // In a Block2 value the low three bits give the block size, bit 8 says more follow, and the
    // rest is the block number. From 0x1E (block 1, more, size 6) the next request is (1 + 1) << 4
    // | 6 = 0x26. The time limit applies to each block, not to the whole download, and a failure
    // midway leaves the earlier blocks in the response.
    for (int i = 0; i < 1000 && hasBlock2 && (block2 & 8) != 0; i++) {
        uint32_t next = ((block2 >> 4) + 1) << 4 | (block2 & 7);
        if (!exchangeOne(method, path, {}, true, next, token, response, &block2, &hasBlock2, timeoutMs, -1)) {
            return false;
        }
    }
    return true;
}

}  // namespace velto_test
