/*
 * Declares the asynchronous engine behind StunClient: one C analysis state, the I/O objects that
 * feed it, and flags recording which operations are pending. The object must be owned by a
 * shared_ptr, because its handlers are built with shared_from_this().
 */
#pragma once

#include "stun_client.hpp"

#include <util/common_log_adapter.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <vector>

namespace velto::stun {

class StunClientImpl : public std::enable_shared_from_this<StunClientImpl> {
public:
    StunClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                   std::shared_ptr<StunConnection> connection);
    ~StunClientImpl();

    void asyncAnalyze(std::string host, uint16_t port, bool simple, StunClient::Completion completion);
    void handlePacket(std::span<const uint8_t> packet);
    void stop();

private:
    void startAnalysis(const std::vector<boost::asio::ip::udp::endpoint>& endpoints, bool simple);
    void event();
    // The request the analysis wants sent now, and where to; null (and the
    // analysis completed) when it names no destination.
    std::shared_ptr<std::vector<uint8_t>> nextRequest(boost::asio::ip::udp::endpoint* destination, bool v4Mapped);
    void sendPrimary();
    void sendSecondary();
    void wait();
    void receiveOnSecondSocket();
    void complete(const boost::system::error_code& ec, const velto_stun_result* result);

    boost::asio::io_context& io_;
    velto_stun stun_{};
    // Stays true once stun_ has been set up, while running_ falls back to false whenever an
    // analysis completes.
    bool initialised_ = false;
    bool running_ = false;
    boost::asio::ip::udp::socket secondary_;
    boost::asio::ip::udp::resolver resolver_;
    boost::asio::steady_timer timer_;
    // Weak, so the client does not prolong the connection's life; it is locked for each send.
    std::weak_ptr<StunConnection> connection_;
    std::vector<velto_stun_endpoint> servers_;
    bool receiving_ = false;
    // True while a timeout is armed or its handler is queued.
    bool waiting_ = false;
    int receiveFailures_ = 0;
    StunClient::Completion completion_;
    std::array<uint8_t, 1500> recvBuffer_{};
    boost::asio::ip::udp::endpoint recvSender_;
    // Must stay declared before tracker_ and logBridge_, which are constructed from it.
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
    log::CommonLogAdapter logBridge_;
    velto_stun_module module_{};
};

} // namespace velto::stun
