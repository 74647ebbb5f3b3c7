#pragma once
// The DTLS 1.2 client that a relay channel keeps toward one relay node: its
// connect options, the interface of its implementation and the facade that
// the relay channel holds. Over the one UDP flow it carries DTLS records (the
// client's own CoAP requests and the keep-alive) and, beside them, plain relay
// packets (first byte 0xF0) that the relay node forwards to the device.

#include <coap_cpp/coap_request.hpp>
#include <dtls_openssl/keep_alive.hpp>
#include <dtls_openssl/key_material.hpp>
#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

struct DtlsClientOptions {
    // Name or address literal; a name is also sent as the TLS server name.
    std::string host;
    // The client presents a certificate only when both texts are set.
    std::string privateKey;
    std::string certificate;
    uint16_t port = 0;
    std::vector<std::string> alpnProtocols;
};

class DtlsClientConnectionImpl {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    // The bytes are valid only while the handler runs.
    using RecvHandler = std::function<void(const boost::system::error_code&, std::span<const uint8_t>)>;

    virtual ~DtlsClientConnectionImpl() = default;
    virtual void shutdown() = 0;
    // close and stop act once between them: close sends a close notify when
    // connected, stop ends at once.
    virtual void close() = 0;
    virtual void stop() = 0;
    // One connect per client; the completion runs once.
    virtual void asyncConnect(const DtlsClientOptions& options, Completion completion) = 0;
    virtual void setKeepAliveSettings(const KeepAliveSettings& settings) = 0;
    // Limit of both receive queues; the oldest entries beyond it are dropped.
    virtual void setRecvQueueLimit(uint64_t items) = 0;
    virtual std::optional<Fingerprint> getPeerFingerprint() = 0;
    virtual std::string getAlpnProtocol() = 0;
    // Decrypted application data that is neither keep-alive nor CoAP.
    virtual void asyncRecv(RecvHandler handler) = 0;
    // Completes before it returns.
    virtual void asyncSend(std::span<const uint8_t> data, Completion completion) = 0;
    virtual void asyncRecvRelay(RecvHandler handler) = 0;
    // One plain UDP datagram to the relay node; the caller keeps the bytes
    // alive until the completion runs.
    virtual void asyncSendRelay(std::span<const uint8_t> data, Completion completion) = 0;
    virtual void asyncClose(Completion completion) = 0;
    // DTLS datagrams handed to OpenSSL and sent; relay packets do not count.
    virtual uint64_t getReceivedCount() = 0;
    virtual uint64_t getSentCount() = 0;
    virtual std::shared_ptr<coap::CoapRequest> createCoapRequest(int method, const std::string& path) = 0;
};

// The one handle on a client. Destroying it closes the client, so it is not
// copied: a destroyed copy would close the client under the others.
class DtlsClientConnection {
public:
    explicit DtlsClientConnection(std::shared_ptr<DtlsClientConnectionImpl> impl) : impl_(std::move(impl)) {}
    ~DtlsClientConnection()
    {
        if (impl_) {
            impl_->close();
        }
    }
    DtlsClientConnection(const DtlsClientConnection&) = delete;
    DtlsClientConnection& operator=(const DtlsClientConnection&) = delete;

    // Selectors 0 and 1 give the OpenSSL client; any other an empty pointer.
    static std::shared_ptr<DtlsClientConnection> create(boost::asio::io_context& io,
                                                        std::shared_ptr<log::Logger> logger, uint32_t selector);

    void asyncConnect(const DtlsClientOptions& options, DtlsClientConnectionImpl::Completion completion)
    {
        impl_->asyncConnect(options, std::move(completion));
    }
    void setKeepAliveSettings(const KeepAliveSettings& settings) { impl_->setKeepAliveSettings(settings); }
    std::optional<Fingerprint> getPeerFingerprint() { return impl_->getPeerFingerprint(); }
    std::shared_ptr<coap::CoapRequest> createCoapRequest(int method, const std::string& path)
    {
        return impl_->createCoapRequest(method, path);
    }
    void asyncRecvRelay(DtlsClientConnectionImpl::RecvHandler handler) { impl_->asyncRecvRelay(std::move(handler)); }
    void asyncSendRelay(std::span<const uint8_t> data, DtlsClientConnectionImpl::Completion completion)
    {
        impl_->asyncSendRelay(data, std::move(completion));
    }
    void asyncClose(DtlsClientConnectionImpl::Completion completion) { impl_->asyncClose(std::move(completion)); }
    void close() { impl_->close(); }
    void stop() { impl_->stop(); }
    std::string getAlpnProtocol() { return impl_->getAlpnProtocol(); }
    void asyncRecv(DtlsClientConnectionImpl::RecvHandler handler) { impl_->asyncRecv(std::move(handler)); }
    void asyncSend(std::span<const uint8_t> data, DtlsClientConnectionImpl::Completion completion)
    {
        impl_->asyncSend(data, std::move(completion));
    }
    void setRecvQueueLimit(uint64_t items) { impl_->setRecvQueueLimit(items); }
    uint64_t getReceivedCount() { return impl_->getReceivedCount(); }
    uint64_t getSentCount() { return impl_->getSentCount(); }

private:
    std::shared_ptr<DtlsClientConnectionImpl> impl_;
};

} // namespace velto
