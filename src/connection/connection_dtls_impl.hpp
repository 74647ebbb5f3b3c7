#pragma once

#include <connection/channel.hpp>
#include <dtls_openssl/key_material.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::connection {

// One DTLS connection to a device in one role, run over the link's channels.
class ConnectionDtlsImpl {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    enum State : int { STATE_CREATED = 0, STATE_CONNECTING = 2, STATE_HANDSHAKING = 3, STATE_CONNECTED = 4, STATE_CLOSED = 5 };

    virtual ~ConnectionDtlsImpl() = default;
    virtual void stop() = 0;
    virtual void setHelloTimeout(int64_t ms) = 0;
    virtual boost::system::error_code setCertificate(const std::string& pem) = 0;
    virtual boost::system::error_code setPrivateKey(const std::string& pem) = 0;
    // Builds what connect needs ahead of time; connect reports its failure.
    virtual void prepare() {}
    virtual boost::system::error_code connect() = 0;
    virtual boost::system::error_code close() = 0;
    virtual void asyncSend(std::shared_ptr<Channel> channel, std::span<const uint8_t> data, Completion completion) = 0;
    virtual std::optional<Fingerprint> getDeviceFingerprint() = 0;
    // One DTLS record without the connection packet header.
    virtual void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> record) = 0;
    virtual std::string getAlpnProtocol() = 0;
    virtual int maxPacketSize() = 0;
    virtual boost::system::error_code getError() = 0;
    virtual int getState() = 0;
    virtual uint64_t getReceivedCount() = 0;
    virtual uint64_t getSentCount() = 0;
    virtual void abort() = 0;
};

// Runs a completion that may be empty.
inline void complete(const ConnectionDtlsImpl::Completion& completion, const boost::system::error_code& ec)
{
    if (completion) {
        completion(ec);
    }
}

} // namespace velto::connection
