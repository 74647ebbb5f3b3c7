#pragma once
// Direct candidates: host and port pairs that the application names. Each
// resolved endpoint is pinged from the client's UDP sockets with a 17-byte
// control packet; the first pinged endpoint that answers becomes a channel.

#include "attempt_owner.hpp"

#include <connection/channel.hpp>
#include <util/logger.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velto::context {
class Context;
}

namespace velto::connection {

class DirectAttempt : public std::enable_shared_from_this<DirectAttempt> {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    static constexpr int kPingsPerCandidate = 4;
    static constexpr int64_t kPingIntervalMs = 500;

    // `connecting` tells whether the connect runs: only then do newly resolved
    // candidates get their first ping at once.
    DirectAttempt(boost::asio::io_context& io, context::Context& context, const util::RandomId& connectionId,
                  std::shared_ptr<log::Logger> logger, AttemptOwner owner, std::function<bool()> connecting);

    void enable();
    boost::system::error_code addCandidate(const std::string& host, uint16_t port);
    void endOfCandidates();
    // At connect: pings what is resolved now, and again every ping interval.
    void start();
    // A direct-candidate answer; only the first from a pinged endpoint counts.
    void handleAnswer(const std::shared_ptr<Channel>& channel);
    void stop();

    // True when disabled, answered, or every candidate is resolved and pinged
    // enough and the application said it has no more.
    bool done() const;
    // A done attempt still in progress found nothing.
    void settle();
    const boost::system::error_code& error() const { return error_; }

private:
    void handleResolved(const boost::system::error_code& ec, const std::string& host, uint16_t port,
                        const boost::asio::ip::udp::resolver::results_type& results);
    void sendPing(const Endpoint& endpoint);
    void sendPings();
    void startPingTimer();
    bool isPinged(const std::shared_ptr<Channel>& channel) const;

    boost::asio::io_context& io_;
    boost::asio::ip::udp::resolver resolver_;
    context::Context& context_;
    util::RandomId connectionId_;
    std::shared_ptr<log::Logger> logger_;
    AttemptOwner owner_;
    std::function<bool()> connecting_;
    boost::asio::steady_timer pingTimer_;
    boost::system::error_code error_;
    bool enabled_ = false;
    bool answered_ = false;
    bool endOfCandidates_ = true;
    bool stopped_ = false;
    int32_t pendingResolves_ = 0;
    // Ordered IPv4 before IPv6, then by address and port (operator< of endpoints).
    std::map<Endpoint, int32_t> candidates_;
};

} // namespace velto::connection
