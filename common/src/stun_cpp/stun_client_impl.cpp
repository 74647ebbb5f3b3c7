/*
 * Drives the C state machine in stun_ with asio sockets, a resolver and a timer. Resolved servers
 * go into startAnalysis, and from then on event() asks the machine for its next step: send, wait,
 * or report the end. Finished sends, received packets and timeouts lead back to event(), which
 * keeps the analysis moving. Handlers hold a shared pointer to the object. Nothing here takes a
 * lock, so outside calls must be serialised with the handlers of the io_context.
 */
#include "stun_client_impl.hpp"

#include "stun_error.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <set>

namespace velto::stun {

namespace {

constexpr const char* kModule = "stun_client";
// The server count is handed over as a uint8_t; 256 entries would turn into 0.
constexpr std::size_t kMaxServers = 255;
constexpr int kMaxReceiveFailures = 100;
constexpr std::size_t kRequestBufferSize = 512;

// Milliseconds cut to 32 bits, so the stamp wraps after about 49.7 days. The clock's starting
// point is arbitrary, which leaves only differences between stamps with a meaning.
uint32_t steadyStamp(void*)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
}

// Transaction ids are what tells a real answer from a forged one, so they
// come from the operating system's random source.
bool osRandom(uint8_t* buffer, uint16_t length, void*)
{
    return util::randomBytes(std::span<uint8_t>(buffer, length));
}

velto_stun_endpoint toStunEndpoint(const boost::asio::ip::udp::endpoint& ep)
{
    velto_stun_endpoint out{};
    auto address = ep.address();
    // An IPv4 address in its IPv6-mapped form is unwrapped first, so the same server gets the same
    // type and four address bytes in either notation.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        out.type = VELTO_STUN_ENDPOINT_IPV4;
        auto b = address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.address);
    } else {
        out.type = VELTO_STUN_ENDPOINT_IPV6;
        auto b = address.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.address);
    }
    out.port = ep.port();
    return out;
}

} // namespace

StunClientImpl::StunClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                               std::shared_ptr<StunConnection> connection)
    : io_(io),
      secondary_(io),
      resolver_(io),
      timer_(io),
      connection_(connection),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::stun::StunClientImpl"),
      logBridge_(logger_)
{
    // A secondary socket that cannot be opened only weakens the full analysis.
    boost::system::error_code ec;
    // One IPv6 socket with v6_only off serves both address families. The option has to be set
    // before bind, and port 0 lets the system choose a free port.
    secondary_.open(boost::asio::ip::udp::v6(), ec);
    if (!ec) {
        secondary_.set_option(boost::asio::ip::v6_only(false), ec);
        secondary_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0), ec);
    }
    module_.getStamp = &steadyStamp;
    module_.log = logBridge_.record();
    module_.random = &osRandom;
}

StunClientImpl::~StunClientImpl()
{
    stop();
}

void StunClientImpl::asyncAnalyze(std::string host, uint16_t port, bool simple, StunClient::Completion completion)
{
    // There is a single completion slot, so a caller should start one analysis at a time: a new
    // call replaces the stored handler.
    completion_ = std::move(completion);
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), simple](const boost::system::error_code& ec,
                                            boost::asio::ip::udp::resolver::results_type results) {
            if (ec) {
                self->complete(ec, nullptr);
                return;
            }
            // If stop() came during the lookup, it has already taken the handler and complete()
            // finds none. If asyncAnalyze was called after stop(), the handler is still here and
            // gets the cancellation.
            if (self->stopped_) {
                self->complete(CommonError::operation_canceled, nullptr);
                return;
            }
            // The set sorts the endpoints and removes duplicates, so a server listed twice by the
            // resolver is used once.
            std::set<boost::asio::ip::udp::endpoint> ordered;
            for (const auto& entry : results) {
                ordered.insert(entry.endpoint());
            }
            self->startAnalysis(std::vector<boost::asio::ip::udp::endpoint>(ordered.begin(), ordered.end()),
                                simple);
        });
}

void StunClientImpl::startAnalysis(const std::vector<boost::asio::ip::udp::endpoint>& endpoints, bool simple)
{
    servers_.clear();
    for (const auto& ep : endpoints) {
        if (servers_.size() >= kMaxServers) {
            break;
        }
        servers_.push_back(toStunEndpoint(ep));
    }
    velto_stun_init(&stun_, &module_, this, servers_.data(), static_cast<uint8_t>(servers_.size()));
    // Until this is set, handlePacket drops its input, because stun_ has not been initialised.
    initialised_ = true;
    running_ = true;
    // A receive loop left from an earlier analysis is reused. A second one would have two receives
    // writing into the same buffer.
    if (!receiving_) {
        receiving_ = true;
        receiveOnSecondSocket();
    }
    velto_stun_async_analyze(&stun_, simple);
    event();
}

// Carries out one step per call. After a send step the send handler calls it again; after a wait
// step the timer or an incoming packet does.
void StunClientImpl::event()
{
    if (stopped_) {
        return;
    }
    uint32_t ev = velto_stun_get_next_event(&stun_);
    if (ev == STUN_ET_WAIT) {
        VELTO_LOG_TRACE(logger_, kModule, "event state: STUN_ET_WAIT");
        wait();
        return;
    }
    // Any step other than waiting makes the armed timeout obsolete. Clearing the flag lets the
    // next wait arm the timer with a fresh duration.
    if (waiting_) {
        timer_.cancel();
        waiting_ = false;
    }
    switch (ev) {
        case STUN_ET_SEND_PRIMARY:
            VELTO_LOG_TRACE(logger_, kModule, "event state: STUN_ET_SEND_PRIMARY");
            sendPrimary();
            break;
        case STUN_ET_SEND_SECONDARY:
            VELTO_LOG_TRACE(logger_, kModule, "event state: STUN_ET_SEND_SECONDARY");
            sendSecondary();
            break;
        case STUN_ET_NO_EVENT: VELTO_LOG_TRACE(logger_, kModule, "event state: STUN_ET_NO_EVENT"); break;
        case STUN_ET_COMPLETED: complete(StunError::ok, velto_stun_get_result(&stun_)); break;
        case STUN_ET_FAILED: complete(StunError::failed, nullptr); break;
        default:
            VELTO_LOG_ERROR(logger_, kModule, "Found invalid event state {}", velto_stun_next_event_to_string(ev));
            break;
    }
}

void StunClientImpl::wait()
{
    // A repeated wait keeps the first deadline. With a timeout of 500 ms, a packet at 200 ms that
    // again leads to waiting does not move the expiry to 700 ms.
    if (waiting_) {
        return;
    }
    waiting_ = true;
    timer_.expires_after(std::chrono::milliseconds(velto_stun_get_timeout(&stun_)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            self->complete(StunError::timer_failure, nullptr);
            return;
        }
        boost::asio::post(self->io_, [self]() {
            // Cleared before event() runs, or the next wait would return without arming the timer.
            self->waiting_ = false;
            if (self->stopped_) {
                return;
            }
            velto_stun_handle_timeout(&self->stun_);
            self->event();
        });
    });
}

std::shared_ptr<std::vector<uint8_t>> StunClientImpl::nextRequest(boost::asio::ip::udp::endpoint* destination,
                                                                  bool v4Mapped)
{
    velto_stun_endpoint ep{};
    if (!velto_stun_get_endpoint(&stun_, &ep)) {
        VELTO_LOG_ERROR(logger_, kModule, "get endpoint failed");
        complete(StunError::no_valid_endpoint, nullptr);
        return nullptr;
    }
    auto request = std::make_shared<std::vector<uint8_t>>(kRequestBufferSize);
    // The buffer is offered at its full 512 bytes and then shrunk to the length written, so its
    // size is what gets sent.
    request->resize(velto_stun_get_send_data(&stun_, request->data(), static_cast<uint16_t>(request->size())));
    *destination = v4Mapped ? util::toV4MappedEndpoint(toUdpEndpoint(ep)) : toUdpEndpoint(ep);
    VELTO_LOG_TRACE(logger_, kModule, "Sending on boost addr: {}, boost port: {}", destination->address().to_string(),
                    destination->port());
    return request;
}

void StunClientImpl::sendPrimary()
{
    boost::asio::ip::udp::endpoint ep;
    auto request = nextRequest(&ep, false);
    auto connection = connection_.lock();
    if (!request || !connection) {
        return;
    }
    // The handler owns the connection and the request, keeping both alive until the send has
    // ended. A send error is not reported: the state machine is asked for its next step either
    // way.
    connection->send(*request, ep,
                     [self = shared_from_this(), connection, request](const boost::system::error_code&) {
                         self->event();
                     });
}

void StunClientImpl::sendSecondary()
{
    boost::asio::ip::udp::endpoint ep;
    // The socket is IPv6, so an IPv4 destination has to be given in mapped form.
    auto request = nextRequest(&ep, true);
    if (!request) {
        return;
    }
    secondary_.async_send_to(boost::asio::buffer(*request), ep,
                             [self = shared_from_this(), request](const boost::system::error_code&, std::size_t) {
                                 self->event();
                             });
}

// Datagrams from both sockets meet here. Those arriving before the start, after completion or
// after stop() are dropped, so a late answer cannot restart a finished analysis.
void StunClientImpl::handlePacket(std::span<const uint8_t> packet)
{
    if (!initialised_ || !running_ || stopped_) {
        return;
    }
    // The length parameter has 16 bits. Clamping keeps a span of 65536 bytes from being passed as
    // length 0.
    velto_stun_handle_packet(&stun_, packet.data(), static_cast<uint16_t>(std::min<std::size_t>(packet.size(), 0xFFFF)));
    event();
}

void StunClientImpl::receiveOnSecondSocket()
{
    secondary_.async_receive_from(
        boost::asio::buffer(recvBuffer_), recvSender_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (!ec) {
                self->receiveFailures_ = 0;
                self->handlePacket(std::span<const uint8_t>(self->recvBuffer_.data(), n));
                // Armed again only after the packet was handled, because the next receive
                // overwrites recvBuffer_.
                self->receiveOnSecondSocket();
                return;
            }
            // The counter is raised only when the other tests are false. 100 failures in a row are
            // tolerated and the next one ends the loop; a good receive resets the count. Clearing
            // receiving_ lets a later analysis start the loop anew.
            if (self->stopped_ || ec == boost::asio::error::operation_aborted ||
                ec == boost::asio::error::bad_descriptor || ++self->receiveFailures_ > kMaxReceiveFailures) {
                self->receiving_ = false;
                self->receiveFailures_ = 0;
                return;
            }
            boost::asio::post(self->io_, [self]() { self->receiveOnSecondSocket(); });
        });
}

void StunClientImpl::complete(const boost::system::error_code& ec, const velto_stun_result* result)
{
    running_ = false;
    // The slot is emptied before the call, so the handler runs at most once and may itself start
    // another analysis.
    auto completion = std::exchange(completion_, nullptr);
    if (completion) {
        completion(ec, result);
    }
}

void StunClientImpl::stop()
{
    if (stopped_) {
        return;
    }
    // Set first, so that handlers already queued see it and do nothing more. Later calls return at
    // once, which lets the destructor call stop() again.
    stopped_ = true;
    boost::system::error_code ignored;
    secondary_.close(ignored);
    resolver_.cancel();
    timer_.cancel();
    if (auto completion = std::exchange(completion_, nullptr)) {
        // Posted so that the caller of stop() is not re-entered. The lambda captures just the
        // handler, as stop() also runs in the destructor, where shared_from_this() would throw.
        boost::asio::post(io_, [completion = std::move(completion)]() {
            completion(CommonError::operation_canceled, nullptr);
        });
    }
}

} // namespace velto::stun
