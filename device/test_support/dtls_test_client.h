#pragma once
// A DTLS 1.2 client for tests, over mbedtls and a plain UDP socket on
// loopback, that frames every record with the 16-byte connection header the
// way a client library does. Blocking, with bounded waits.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velto_test {

using Bytes = std::vector<uint8_t>;

class DtlsTestClient {
public:
    // A client with a fresh P-256 key and, unless told otherwise, its
    // self-signed certificate.
    DtlsTestClient(uint16_t devicePort, uint8_t channelId = 1, bool withCertificate = true);
    ~DtlsTestClient();
    DtlsTestClient(const DtlsTestClient&) = delete;
    DtlsTestClient& operator=(const DtlsTestClient&) = delete;

    bool handshake(int timeoutMs = 10000);
    bool send(const Bytes& record);
    // The next application record, or false after the timeout.
    bool receive(Bytes* record, int timeoutMs = 5000);
    // How long one wait for a record may block inside receive (1000 ms until set).
    void setReadTimeout(uint32_t ms);
    void closeNotify();

    // Later records travel on another channel id and/or a new source port.
    void setChannel(uint8_t channelId) { channelId_ = channelId; }
    void newSourcePort();

    const uint8_t* connectionId() const { return connectionId_; }
    std::string clientFingerprintHex() const { return clientFingerprint_; }
    std::string deviceFingerprintHex() const;
    int socketFd() const { return fd_; }
    // Datagrams this client has sent and received on its socket.
    int64_t datagramsSent() const { return datagramsSent_; }
    int64_t datagramsReceived() const { return datagramsReceived_; }
    uint16_t devicePort() const { return devicePort_; }
    // Datagrams of other kinds (control packets) that arrived meanwhile.
    std::vector<Bytes> otherDatagrams;

private:
    static int sendCb(void* ctx, const unsigned char* buf, size_t len);
    static int recvTimeoutCb(void* ctx, unsigned char* buf, size_t len, uint32_t timeout);
    void openSocket();

    uint16_t devicePort_;
    uint8_t channelId_;
    uint8_t connectionId_[14];
    int fd_ = -1;
    int64_t datagramsSent_ = 0;
    int64_t datagramsReceived_ = 0;
    std::string clientFingerprint_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context ctrDrbg_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_timing_delay_context timer_;
};

// A small CoAP client over a DtlsTestClient: confirmable requests, separate
// responses acknowledged, Block2 downloads followed to their end.
class CoapTestClient {
public:
    explicit CoapTestClient(DtlsTestClient& dtls) : dtls_(dtls) {}

    struct Response {
        uint8_t code = 0;  // class x 32 + detail
        Bytes payload;
        bool hasContentFormat = false;
        uint16_t contentFormat = 0;
        int blocks = 0;
    };

    // method 1 GET .. 4 DELETE; false when no complete response came. A
    // content format of -1 sends none.
    bool request(uint8_t method, const std::vector<std::string>& path, const Bytes& payload, Response* response,
                 int timeoutMs = 5000, int contentFormat = -1);

private:
    bool exchangeOne(uint8_t method, const std::vector<std::string>& path, const Bytes& payload, bool block2,
                     uint32_t block2Value, uint32_t token, Response* response, uint32_t* block2Out, bool* hasBlock2,
                     int timeoutMs, int contentFormat);
    DtlsTestClient& dtls_;
    uint16_t messageId_ = 100;
    uint32_t token_ = 1;
};

}  // namespace velto_test
