/*
 * Wraps one OpenSSLDtls session with the keys, timers, counters and state it needs. The owner sets
 * the keys and the hello timeout, may call prepare(), and then calls connect(); after that,
 * records enter through handlePacket() and leave through the link. The engine must be held by a
 * shared_ptr, because its timer callbacks and close() obtain their references from
 * weak_from_this(). Apart from the two counters the fields have neither lock nor atomic, so calls
 * must not overlap between threads.
 */
#pragma once
// What the client-role and server-role DTLS engines of a link share: they
// differ only in the role they give OpenSSL and in their names. An engine
// talks to its link only (DtlsChannelDispatcher).

#include "connection_dtls_impl.hpp"
#include "dtls_channel_dispatcher.hpp"
#include "link_timers.hpp"

#include <dtls_openssl/openssl_dtls.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace velto::connection {

class ConnectionDtlsEngine : public ConnectionDtlsImpl, public std::enable_shared_from_this<ConnectionDtlsEngine> {
public:
    using DtlsEvent = DtlsChannelDispatcher::DtlsEvent;

    // An engine copies the struct but not the strings, which must therefore outlive it, as
    // literals do.
    struct Role {
        int opensslRole;     // 0 client, 1 server
        const char* sni;     // server name sent in the client role
        const char* module;  // log module
        const char* tracker; // object-tracker name
    };

    static constexpr int kMaxPacketSize = 1024;
    static constexpr const char* kAlpn = "v5";
    // Both suites authenticate with ECDSA, so the side in the server role needs an EC certificate.
    static constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";

    ConnectionDtlsEngine(const Role& role, boost::asio::io_context& io, std::shared_ptr<LinkTimers> timers,
                         std::shared_ptr<log::Logger> logger, const std::shared_ptr<DtlsChannelDispatcher>& link);
    ~ConnectionDtlsEngine() override;

    void stop() override;
    // Read when connect() arms the timer; a later change has no effect on it.
    void setHelloTimeout(int64_t ms) override { helloTimeout_ = ms; }
    boost::system::error_code setCertificate(const std::string& pem) override;
    boost::system::error_code setPrivateKey(const std::string& pem) override;
    // Keys the owner has parsed already (either may be empty).
    void setParsedKeys(const std::string& certificatePem, std::shared_ptr<X509> certificate,
                       const std::string& privateKeyPem, std::shared_ptr<EVP_PKEY> privateKey);
    void prepare() override;
    boost::system::error_code connect() override;
    boost::system::error_code close() override;
    void asyncSend(std::shared_ptr<Channel> channel, std::span<const uint8_t> data, Completion completion) override;
    std::optional<Fingerprint> getDeviceFingerprint() override { return dtls_.getPeerFingerprint(); }
    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> record) override;
    std::string getAlpnProtocol() override { return dtls_.getAlpnProtocol(); }
    int maxPacketSize() override { return kMaxPacketSize; }
    boost::system::error_code getError() override { return error_; }
    int getState() override { return state_; }
    uint64_t getReceivedCount() override { return receivedCount_; }
    uint64_t getSentCount() override { return sentCount_; }
    void abort() override;

private:
    void handleHandshakePacket(const std::shared_ptr<Channel>& channel, std::span<const uint8_t> record);
    void handleRetransmissionTimeout();
    void handleHandshakeResult(OpenSSLDtlsResult result);
    void handleDataPacket(const std::shared_ptr<Channel>& channel, std::span<const uint8_t> record);
    void handshakeSendData(Completion completion);
    void sendToLink(std::vector<OpenSSLDtls::Buffer> packets, Completion completion);
    void asyncDoSendData(const std::shared_ptr<Channel>& channel, Completion completion);
    void sendAsyncCloseNotify(Completion completion);
    void armHelloTimer();
    void armRetransmissionTimer();
    void stopDtls();
    void emitEvent(DtlsEvent event);

    const Role role_;
    boost::asio::io_context& io_;
    // Declared before the two timers, which the constructor makes from it.
    std::shared_ptr<LinkTimers> timers_;
    std::string certificate_;
    std::string privateKey_;
    // Parsed once when set, not again for every handshake.
    std::shared_ptr<X509> parsedCertificate_;
    std::shared_ptr<EVP_PKEY> parsedPrivateKey_;
    // True from prepare() until the connect() that uses its result, so that the setup is not run
    // twice.
    bool prepared_ = false;
    boost::system::error_code prepareError_;
    // Steps may be skipped: abort() takes a fresh engine from 0 straight to 5.
    int state_ = STATE_CREATED;
    OpenSSLDtls dtls_;
    int64_t helloTimeout_ = 2000;
    // Limits the wait for the peer's first record, while the next timer repeats lost handshake
    // flights.
    std::unique_ptr<LinkTimers::Timer> helloTimer_;
    std::unique_ptr<LinkTimers::Timer> retransmissionTimer_;
    // Decrypted chunks, not records; sentCount_ likewise counts writes.
    std::atomic<uint64_t> receivedCount_{0};
    std::atomic<uint64_t> sentCount_{0};
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    // Weak because the link owns its engine: a strong pointer back would keep both alive for ever.
    std::weak_ptr<DtlsChannelDispatcher> link_;
    boost::system::error_code error_;
};

} // namespace velto::connection
