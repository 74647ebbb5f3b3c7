/*
 * Finds a direct path to the device by resolving named hosts, pinging every endpoint found and
 * waiting for an answer. addCandidate leads to handleResolved, which fills candidates_ with a ping
 * count per endpoint; start() and the timer then raise those counts up to the limit. After each
 * change that can finish the attempt, owner_.progress() is called so that the owner can look at
 * done() and error(). Asynchronous handlers hold only weak references, so pending work does not
 * keep the attempt alive.
 */
#include "direct_attempt.hpp"

#include "connection_error.hpp"

#include <context/context.hpp>
#include <rendezvous/p2p_channel.hpp>
#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

namespace velto::connection {

namespace {

constexpr const char* kModule = "connection";
constexpr uint8_t kControlPacket = 0xF1;
constexpr std::size_t kControlPacketSize = 17;
constexpr uint8_t kDirectCandidatePing = 4;

} // namespace

DirectAttempt::DirectAttempt(boost::asio::io_context& io, context::Context& context,
                             const util::RandomId& connectionId, std::shared_ptr<log::Logger> logger,
                             AttemptOwner owner, std::function<bool()> connecting)
    : io_(io),
      resolver_(io),
      context_(context),
      connectionId_(connectionId),
      logger_(std::move(logger)),
      owner_(std::move(owner)),
      connecting_(std::move(connecting)),
      pingTimer_(io),
      error_(ConnectionError::no_value)
{
}

// Until this call endOfCandidates_ is true. Clearing it makes done() wait for the application to
// say that its list is complete.
void DirectAttempt::enable()
{
    enabled_ = true;
    endOfCandidates_ = false;
    error_ = CommonError::operation_in_progress;
}

boost::system::error_code DirectAttempt::addCandidate(const std::string& host, uint16_t port)
{
    if (port == 0) {
        return CommonError::invalid_argument;
    }
    // Counted before the work starts and taken back in handleResolved, so done() stays false while
    // a lookup is pending.
    pendingResolves_++;
    std::weak_ptr<DirectAttempt> weak = weak_from_this();
    boost::system::error_code notLiteral;
    boost::asio::ip::address address = boost::asio::ip::make_address(host, notLiteral);
    if (!notLiteral) {
        // An address literal needs no resolver thread; its result still comes
        // after this call returns, as a resolved name's does.
        auto results = boost::asio::ip::udp::resolver::results_type::create(Endpoint(address, port), host,
                                                                             std::to_string(port));
        boost::asio::post(resolver_.get_executor(), [weak, host, port, results]() {
            if (auto self = weak.lock()) {
                boost::system::error_code ec;
                // Cancelling the resolver does not reach a posted handler, so a stop in the
                // meantime is turned into the same error that a cancelled lookup reports.
                if (self->stopped_) {
                    ec = boost::asio::error::operation_aborted;
                }
                self->handleResolved(ec, host, port, results);
            }
        });
        return CommonError::ok;
    }
    resolver_.async_resolve(host, std::to_string(port), boost::asio::ip::udp::resolver::all_matching,
                            [weak, host, port](const boost::system::error_code& ec,
                                               const boost::asio::ip::udp::resolver::results_type& results) {
                                if (auto self = weak.lock()) {
                                    self->handleResolved(ec, host, port, results);
                                }
                            });
    return CommonError::ok;
}

void DirectAttempt::handleResolved(const boost::system::error_code& ec, const std::string& host, uint16_t port,
                                   const boost::asio::ip::udp::resolver::results_type& results)
{
    // Done for failures as well; otherwise one name that cannot be resolved would keep done()
    // false for good.
    pendingResolves_--;
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "Cannot resolve {}, code: {}, message: {}", host, ec.value(), ec.message());
    } else {
        for (const auto& entry : results) {
            Endpoint endpoint = entry.endpoint();
            VELTO_LOG_TRACE(logger_, kModule, "Resolved {}:{} to {}:{}", host, port, endpoint.address().to_string(),
                            endpoint.port());
            // Two names can resolve to the same endpoint. The existing entry keeps its count, so a
            // duplicate does not earn extra pings.
            if (candidates_.find(endpoint) == candidates_.end()) {
                candidates_[endpoint] = 0;
                // Before the connect runs, the endpoint is only stored with count 0, and start()
                // sends its first ping.
                if (connecting_()) {
                    sendPing(endpoint);
                }
            }
        }
    }
    // Also called after an error, since the last failed lookup can be what completes the attempt.
    owner_.progress();
}

void DirectAttempt::endOfCandidates()
{
    endOfCandidates_ = true;
    owner_.progress();
}

void DirectAttempt::start()
{
    if (!enabled_) {
        return;
    }
    sendPings();
    startPingTimer();
}

void DirectAttempt::sendPing(const Endpoint& endpoint)
{
    // Both sends below use this one buffer. Their handlers capture the pointer, so the bytes live
    // until the last handler is gone.
    auto ping = std::make_shared<std::array<uint8_t, kControlPacketSize>>();
    (*ping)[0] = kControlPacket;
    std::copy(connectionId_.begin(), connectionId_.end(), ping->begin() + 1);
    (*ping)[15] = 0;
    (*ping)[16] = kDirectCandidatePing;
    for (const auto& socket : {context_.getUdpSocket(), context_.getAndroidWifiUdpSocket()}) {
        if (socket) {
            socket->asyncSendPacket(*ping, endpoint, [ping](const boost::system::error_code&) {});
        }
    }
    // Counts rounds, not packets: a ping sent from both sockets adds one, and so does a round in
    // which neither socket exists.
    candidates_[endpoint]++;
}

void DirectAttempt::sendPings()
{
    for (auto& [endpoint, count] : candidates_) {
        // An endpoint known at start() is pinged then and at about 500, 1000 and 1500 ms, which
        // makes four; later ticks skip it.
        if (count < kPingsPerCandidate) {
            sendPing(endpoint);
        }
    }
}

void DirectAttempt::startPingTimer()
{
    pingTimer_.expires_at(util::deadlineAfter(static_cast<uint64_t>(kPingIntervalMs)));
    std::weak_ptr<DirectAttempt> weak = weak_from_this();
    pingTimer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        // The error covers a wait that was cancelled. The flags cover a handler that was already
        // queued when stop() or an answer came, which cancelling no longer affects.
        if (ec == boost::asio::error::operation_aborted || !self || self->stopped_ || self->answered_) {
            return;
        }
        self->sendPings();
        self->owner_.progress();
        // progress() may have stopped the attempt, so the flags are read again before the timer is
        // rearmed. The timer goes on after the fourth ping, so candidates that resolve later still
        // get their full number.
        if (!self->stopped_ && !self->answered_) {
            self->startPingTimer();
        }
    });
}

bool DirectAttempt::isPinged(const std::shared_ptr<Channel>& channel) const
{
    if (!enabled_ || stopped_) {
        return false;
    }
    // Only a peer-to-peer channel has an endpoint to compare; another kind of channel, or a null
    // one, does not count as pinged.
    auto p2p = std::dynamic_pointer_cast<rendezvous::P2pChannel>(channel);
    if (!p2p) {
        return false;
    }
    // Both sides are brought to the IPv4-mapped form, because an IPv6 socket reports an IPv4 peer
    // that way and a plain comparison would not match.
    auto from = util::toV4MappedEndpoint(p2p->getEndpoint());
    for (const auto& [endpoint, count] : candidates_) {
        // A candidate that is resolved but not yet pinged has count 0 and cannot match.
        if (count > 0 && util::toV4MappedEndpoint(endpoint) == from) {
            return true;
        }
    }
    return false;
}

void DirectAttempt::handleAnswer(const std::shared_ptr<Channel>& channel)
{
    if (answered_ || !isPinged(channel)) {
        return;
    }
    // The channel is handed over and the result set before progress() is called, so the owner
    // finds both in place when it evaluates the attempt.
    owner_.addChannel(channel);
    answered_ = true;
    error_ = CommonError::ok;
    owner_.progress();
}

// The flag is set before the cancellations, so handlers that run afterwards see it. Cancelled
// lookups still reach handleResolved, with an error, and lower pendingResolves_.
void DirectAttempt::stop()
{
    stopped_ = true;
    pingTimer_.cancel();
    resolver_.cancel();
}

bool DirectAttempt::done() const
{
    if (!enabled_ || answered_) {
        return true;
    }
    if (pendingResolves_ > 0) {
        return false;
    }
    for (const auto& [endpoint, count] : candidates_) {
        if (count < kPingsPerCandidate) {
            return false;
        }
    }
    // Reached with no lookup pending and no pings left to send. With an empty candidate list the
    // answer depends on this flag alone.
    return endOfCandidates_;
}

void DirectAttempt::settle()
{
    // Only an open result is replaced: the success of an answered attempt and the initial value of
    // one that was not enabled both stay.
    if (error_ == make_error_code(CommonError::operation_in_progress)) {
        error_ = CommonError::not_found;
    }
}

} // namespace velto::connection
