#pragma once
// The relay DTLS client over the project's OpenSSL DTLS engine: a UDP socket
// of its own, the engine in the client role, a handshake timer, the
// keep-alive and the client's own CoAP client. Everything runs on the one
// thread of the I/O context given to create.

#include "dtls_client_connection.hpp"
#include "resolve_udp.hpp"

#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/coap_connection.hpp>
#include <connection/link_timers.hpp>
#include <dtls_openssl/openssl_dtls.hpp>
#include <util/object_tracker.hpp>
#include <util/queue.hpp>
#include <util/udp_batch_receiver.hpp>
#include <util/udp_send_queue.hpp>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <memory>

namespace velto {

class DtlsClientOpenSSLImpl : public coap::CoapConnection,
                              public DtlsClientConnectionImpl,
                              public std::enable_shared_from_this<DtlsClientOpenSSLImpl> {
public:
    static constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";
    static constexpr std::size_t kRecvQueueLimit = 1024;
    // The longest datagram taken from the relay; a longer one is cut to it.
    static constexpr std::size_t kMaxDatagram = 1500;
    // Datagrams handled per turn of the core thread at most.
    static constexpr std::size_t kReceiveBatch = 32;

    // Timers default to the steady clock on `io`; tests pass virtual ones.
    static std::shared_ptr<DtlsClientOpenSSLImpl> create(boost::asio::io_context& io,
                                                         std::shared_ptr<log::Logger> logger,
                                                         std::shared_ptr<connection::LinkTimers> timers = nullptr);
    ~DtlsClientOpenSSLImpl() override;

    // Settings from the network are bounded before use: a retry interval of
    // 0 (or less) is refused, and times and counts are clamped so that the
    // keep-alive neither spins nor arms a timer for ever.
    static std::optional<KeepAliveSettings> boundKeepAliveSettings(const KeepAliveSettings& settings);

    // DtlsClientConnectionImpl
    void shutdown() override;
    void close() override;
    void stop() override;
    void asyncConnect(const DtlsClientOptions& options, Completion completion) override;
    void setKeepAliveSettings(const KeepAliveSettings& settings) override;
    void setRecvQueueLimit(uint64_t items) override;
    std::optional<Fingerprint> getPeerFingerprint() override;
    std::string getAlpnProtocol() override;
    void asyncRecv(RecvHandler handler) override;
    void asyncSend(std::span<const uint8_t> data, Completion completion) override;
    void asyncRecvRelay(RecvHandler handler) override;
    void asyncSendRelay(std::span<const uint8_t> data, Completion completion) override;
    void asyncClose(Completion completion) override;
    uint64_t getReceivedCount() override { return receivedDatagrams_.load(); }
    uint64_t getSentCount() override { return sentDatagrams_.load(); }
    std::shared_ptr<coap::CoapRequest> createCoapRequest(int method, const std::string& path) override;

    // coap::CoapConnection
    void asyncSendCoap(std::span<const uint8_t> data, SendHandler handler) override;
    bool isConnected() override { return state_ == kConnected; }
    uint16_t maxPacketSize() override { return 1024; }

    // The keep-alive settings in force, for tests.
    const KeepAliveSettings& keepAliveSettings() const { return keepAlive_.settings; }

private:
    enum State : int { kIdle = 0, kConnecting = 1, kConnected = 2, kClosed = 3, kFailed = 4 };
    using udp = boost::asio::ip::udp;
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;

    DtlsClientOpenSSLImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                          std::shared_ptr<connection::LinkTimers> timers);
    void init();

    boost::system::error_code setupDtls(const DtlsClientOptions& options);
    void handleResolved(const boost::system::error_code& ec, const std::shared_ptr<UdpEndpointSet>& endpoints);
    void handleHandshakePacket(std::span<const uint8_t> datagram);
    void handleHandshakeResult(OpenSSLDtlsResult result);
    void scheduleHandshakeTimer();
    void failHandshake(int state, const boost::system::error_code& ec);
    void completeConnect(const boost::system::error_code& ec);

    void startRecv();
    void receiveBatch();
    void handleDatagram(std::span<const uint8_t> datagram);
    bool acceptedSender() const;
    void handleDataPacket(std::span<const uint8_t> datagram);
    void handleDtlsApplicationData(std::span<const uint8_t> record);

    void flushDtlsOutput();
    void sendDtlsPacket(const Buffer& packet);
    void sendUdpPacket(const Buffer& packet, const udp::endpoint& destination);
    // Datagrams go out together once the core thread's turn ends.
    void queueDatagram(std::span<const uint8_t> bytes, const udp::endpoint& destination,
                       util::UdpBatchSender::Handler handler);

    void startKeepAlive();
    void keepAliveTick();
    void closeInternal();

    std::string logPrefix(const udp::endpoint& other) const;
    static bool isUnset(const udp::endpoint& endpoint);

    boost::asio::io_context& io_;
    udp::socket socket_;
    udp::resolver resolver_;
    std::shared_ptr<connection::LinkTimers> timers_;
    std::unique_ptr<connection::LinkTimers::Timer> handshakeTimer_;
    std::unique_ptr<connection::LinkTimers::Timer> keepAliveTimer_;
    std::shared_ptr<log::Logger> logger_;
    std::unique_ptr<OpenSSLDtls> dtls_;
    Completion connectCompletion_;
    int state_ = kIdle;
    util::UdpBatchReceiver receiver_{kMaxDatagram};
    util::UdpSendQueue sendQueue_{socket_};
    Queue<std::vector<uint8_t>> appQueue_;
    Queue<std::vector<uint8_t>> relayQueue_;
    KeepAlive keepAlive_;
    std::atomic<uint64_t> receivedDatagrams_{0};
    std::atomic<uint64_t> sentDatagrams_{0};
    uint64_t receivedRecords_ = 0;
    uint64_t sentRecords_ = 0;
    uint64_t keepAliveSequence_ = 0;
    std::unique_ptr<coap::CoapClient> coap_;
    util::ObjectTracker tracker_;
    bool closed_ = false;
    udp::endpoint sender_;
    udp::endpoint peer_;
    std::vector<udp::endpoint> ipv4Endpoints_;
    std::vector<udp::endpoint> ipv6Endpoints_;
    std::string host_;
};

} // namespace velto
