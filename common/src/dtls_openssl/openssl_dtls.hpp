#pragma once
// One DTLS 1.2 connection over OpenSSL without a socket or a timer: the owner
// feeds it one received record at a time with the current time, sends the
// datagrams it produces, arms its own timer for nextTimeout and calls
// handleTimeout when that timer expires.

#include "key_material.hpp"

#include <util/logger.hpp>

#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

// The key exchange groups the device accepts, in OpenSSL's names. Offering
// larger curves too would only let a peer choose a slower handshake.
inline constexpr const char* kDeviceKeyExchangeGroups = "X25519:P-256";

struct OpenSSLDtlsOptions {
    int role = 0; // 1 server, anything else client
    std::string certificate;
    std::string privateKey;
    // Already parsed forms of the two texts above, used instead of them when
    // set, so that an owner parses its keys once rather than per handshake.
    std::shared_ptr<X509> parsedCertificate;
    std::shared_ptr<EVP_PKEY> parsedPrivateKey;
    std::vector<std::string> alpnProtocols;
    std::string sni;
    std::string cipherList;
    // Key exchange groups offered (client) or accepted (server), OpenSSL's
    // colon-separated names; empty keeps OpenSSL's defaults.
    std::string groupList;
};

enum class OpenSSLDtlsResult : int { Ok = 0, WantMore = 1, PeerInternalError = 2, PeerClosed = 3, Error = 4 };

class OpenSSLDtls {
public:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    // Room in front of every outgoing datagram for the connection packet header.
    static constexpr std::size_t kHeadroom = 16;
    // Largest plaintext of one DTLS record; a read buffer this large never
    // splits a record.
    static constexpr std::size_t kMaxRecordPlaintext = 16384;

    OpenSSLDtls(std::shared_ptr<log::Logger> logger, std::string module);
    ~OpenSSLDtls();
    OpenSSLDtls(const OpenSSLDtls&) = delete;
    OpenSSLDtls& operator=(const OpenSSLDtls&) = delete;

    boost::system::error_code setup(const OpenSSLDtlsOptions& options);

    // One handshake step with one record (possibly empty) at `now`. Once the
    // retransmission deadline has passed, the due retransmission (or the
    // give-up) comes before the record.
    OpenSSLDtlsResult handshake(std::span<const uint8_t> record, TimePoint now);
    // The owner's timer for nextTimeout expired: a step without input.
    OpenSSLDtlsResult handleTimeout(TimePoint now);
    // When the owner must call handleTimeout; empty while no handshake flight
    // waits for an answer, and for good after stop.
    std::optional<TimePoint> nextTimeout() const { return deadline_; }
    // Appends one message per decrypted record.
    OpenSSLDtlsResult read(std::span<const uint8_t> record, std::vector<std::vector<uint8_t>>& out);
    // The same without copies: `each` gets every decrypted message as it is
    // read (valid during the call only) and returns false to drop the rest
    // of the datagram. It may write; it must not read again.
    template <typename Each>
    OpenSSLDtlsResult readEach(std::span<const uint8_t> record, Each&& each)
    {
        if (!beginRead(record)) {
            return OpenSSLDtlsResult::Error;
        }
        bool any = false;
        int result;
        while ((result = readOne()) > 0) {
            any = true;
            if (!each(std::span<const uint8_t>(readBuffer_.data(), static_cast<std::size_t>(result)))) {
                endRead();
                return OpenSSLDtlsResult::Ok;
            }
        }
        return endRead(result, any);
    }
    OpenSSLDtlsResult write(std::span<const uint8_t> message);

    std::vector<Buffer> takeOutgoingPackets();
    // Gives back a list that takeOutgoingPackets returned, once its packets
    // are handed on, so that the next record needs no new list.
    void recycleOutgoing(std::vector<Buffer>&& packets);
    void closeNotify();
    // Drops the retransmission deadline; none is set again.
    void stop();
    // True once a handshake failed because its last flight went unanswered
    // for the whole retransmission schedule.
    bool handshakeTimedOut() const { return handshakeTimedOut_; }

    std::string getAlpnProtocol() const;
    std::optional<Fingerprint> getPeerFingerprint() const;
    // The key exchange group of the finished handshake (an OpenSSL NID), 0
    // before.
    int negotiatedGroup() const;

    // The next retransmission timeout in microseconds after `previous`.
    static unsigned int nextRetransmissionTimeout(unsigned int previous);

private:
    static BIO_METHOD* bioMethod();
    static int bioWrite(BIO* bio, const char* data, int length);
    static int bioRead(BIO* bio, char* buffer, int length);
    static long bioCtrl(BIO* bio, int command, long larg, void* parg);
    static int verifyCallback(int preverifyOk, X509_STORE_CTX* store);
    static int alpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                  const unsigned char* in, unsigned int inlen, void* arg);
    static void infoCallback(const SSL* ssl, int where, int value);
    static unsigned int dtlsTimerCallback(SSL* ssl, unsigned int previousUs);

    OpenSSLDtlsResult mapSslError(int result, const char* step);
    // A buffer for one outgoing datagram: a pooled one that nobody holds any
    // more, or a new one.
    Buffer takeBuffer(std::size_t size);
    bool beginRead(std::span<const uint8_t> record);
    int readOne();
    void endRead();
    OpenSSLDtlsResult endRead(int result, bool any);
    void updateDeadline(TimePoint now);
    void logFailure(const char* step);

    std::shared_ptr<log::Logger> logger_;
    std::string module_;
    std::shared_ptr<SSL_CTX> ctx_;
    SSL* ssl_ = nullptr;
    std::vector<uint8_t> alpnWire_;
    const uint8_t* pendingData_ = nullptr;
    std::size_t pendingLength_ = 0;
    std::vector<Buffer> outgoing_;
    // The buffers of recent datagrams, for reuse once the sends let go of them.
    static constexpr std::size_t kBufferPool = 64;
    std::vector<Buffer> pool_;
    std::size_t poolCursor_ = 0;
    std::optional<TimePoint> deadline_;
    bool stopped_ = false;
    bool handshakeTimedOut_ = false;
    uint32_t retransmissionTimeoutUs_ = 0;
    int32_t lastFatalAlert_ = -1;
    std::vector<uint8_t> readBuffer_;
};

} // namespace velto
