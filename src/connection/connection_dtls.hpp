#pragma once
// The DTLS link of one connection: one DTLS connection to the device carried
// over a changing set of channels, each record framed with the 16-byte
// connection packet header [0xF0][connection id][channel id]. The link stands
// between its engine and the connection: it alone writes the header, and it
// passes the engine's data and events on to the connection.

#include "connection_data_dispatcher.hpp"
#include "connection_dtls_impl.hpp"
#include "dtls_channel_dispatcher.hpp"
#include "link_timers.hpp"

#include <connection/channel.hpp>
#include <context/dispatchers.hpp>
#include <dtls_openssl/keep_alive.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace velto::connection {

class ConnectionDtls : public context::PacketDispatcher,
                       public DtlsChannelDispatcher,
                       public std::enable_shared_from_this<ConnectionDtls> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using ChannelSet = std::set<std::shared_ptr<Channel>>;

    static constexpr std::size_t kHeaderSize = 16;

    // Without timers the link runs on the steady clock and Boost timers on `io`.
    ConnectionDtls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                   const util::RandomId& connectionId, std::weak_ptr<ConnectionDataDispatcher> connection,
                   std::shared_ptr<LinkTimers> timers = nullptr);
    ~ConnectionDtls() override;

    // Refused (and not stored) when no fingerprint can be made from the text,
    // so a bad key fails here instead of in a handshake that never starts.
    boost::system::error_code setCertificate(const std::string& pem);
    boost::system::error_code setPrivateKey(const std::string& pem);
    void setDtlsHelloTimeout(int64_t ms) { helloTimeout_ = ms; }
    // Settings that would make the keep-alive divide by zero or spin are
    // ignored with a warning.
    void setKeepAliveSettings(const KeepAliveSettings& settings);

    boost::system::error_code connect();
    // Builds the TLS objects of a connect that waits for its first channel
    // on a later turn of the core thread, while the first pings are out,
    // not after their answer.
    void prepareSoon();
    void addChannel(std::shared_ptr<Channel> channel);
    void setActiveChannel(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> getActiveChannel() const { return activeChannel_; }
    bool isChannelsEmpty() const { return channels_.empty(); }

    // Application data on the active channel.
    void asyncSend(std::span<const uint8_t> data, Completion completion);

    void handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet) override;

    // The engine's side.
    void asyncSendData(Buffer packet, Completion completion) override;
    void asyncSendDataOnChannel(const std::shared_ptr<Channel>& channel, Buffer packet,
                                Completion completion) override;
    void onDtlsData(std::span<const uint8_t> data) override;
    void onDtlsEvent(DtlsEvent event) override;

    boost::system::error_code close();
    void stop();

    boost::system::error_code getError() const;
    std::optional<Fingerprint> getDeviceFingerprint() const;
    const KeepAliveSettings& getKeepAliveSettings() const { return keepAlive_.settings; }

private:
    template <typename Engine>
    std::shared_ptr<ConnectionDtlsImpl> makeEngine();
    void emitEvent(ConnectionEvent event);
    void startKeepAlive();
    void stopKeepAlive();
    void keepAliveTick();
    void sendOnChannel(const std::shared_ptr<Channel>& channel, Buffer packet, Completion completion);
    void asyncDoSendDataOnAllChannels(ChannelSet channels, Buffer packet, Completion completion);

    boost::asio::io_context& io_;
    std::shared_ptr<LinkTimers> timers_;
    std::shared_ptr<ConnectionDtlsImpl> engine_;
    std::string certificate_;
    std::string privateKey_;
    // Parsed when set; every engine of this connection shares them.
    std::shared_ptr<X509> parsedCertificate_;
    std::shared_ptr<EVP_PKEY> parsedPrivateKey_;
    ChannelSet channels_;
    std::shared_ptr<Channel> activeChannel_;
    int64_t helloTimeout_ = 2000;
    KeepAlive keepAlive_;
    std::unique_ptr<LinkTimers::Timer> keepAliveTimer_;
    uint64_t keepAliveSequence_ = 0;
    util::RandomId connectionId_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    std::weak_ptr<ConnectionDataDispatcher> connection_;
    bool connectRequested_ = false;
};

} // namespace velto::connection
