#include "coap_client_impl.hpp"

#include "coap_error.hpp"

#include <common/velto_common_allocator.h>
#include <util/block_pool.hpp>
#include <util/common_error.hpp>
#include <util/io_service.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace velto::coap {

namespace {

// A device holds 32 open requests per connection and answers one beyond
// them 5.03; more in flight would only buy refusals, so the rest wait here
// for a place.
constexpr size_t kMaxRequestsInFlight = 32;

uint64_t steadyMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

CoapClientImpl::CoapClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                               std::shared_ptr<CoapConnection> connection)
    : io_(io),
      connection_(connection),
      timer_(io),
      engine_(std::make_unique<velto_coap_client>()),
      logger_(logger),
      tracker_(logger, "velto::coap::CoapClientImpl"),
      clock_(&steadyMilliseconds)
{
}

CoapClientImpl::~CoapClientImpl()
{
    velto_coap_client_deinit(engine_.get());
}

void CoapClientImpl::init()
{
    // The engine's request and response records come and go with every
    // request; the pool recycles them.
    velto_coap_client_init(engine_.get(), util::pooledEngineAllocator(), &CoapClientImpl::notifyEvent, this);
    velto_coap_client_set_max_in_flight(engine_.get(), kMaxRequestsInFlight);
    timerArmed_ = false;
}

uint32_t CoapClientImpl::now() const
{
    return static_cast<uint32_t>(clock_());
}

std::shared_ptr<CoapRequest> CoapClientImpl::createRequest(int method, const std::string& path)
{
    auto request = std::allocate_shared<CoapRequest>(util::PoolAllocator<CoapRequest>(), shared_from_this());
    request->init(method, path);
    if (stopped_) {
        request->stop();
    }
    return request;
}

void CoapClientImpl::handlePacket(std::span<const uint8_t> packet)
{
    velto_coap_client_handle_packet(engine_.get(), now(), packet.data(), packet.size(), nullptr);
    processEvents();
}

void CoapClientImpl::setMaxResponseSize(uint64_t bytes)
{
    velto_coap_client_set_max_response_size(engine_.get(), bytes);
}

void CoapClientImpl::setAckTimeout(uint32_t milliseconds)
{
    engine_->ackTimeout = milliseconds;
}

void CoapClientImpl::stop()
{
    stopped_ = true;
    timer_.cancel();
    // The events run below; the engine's notifications need no post of their own.
    const bool outerCall = ownerCall_;
    ownerCall_ = true;
    velto_coap_client_stop(engine_.get());
    // A stopped client owes its peer nothing. An acknowledgment or reset still
    // queued would come before the completions in the loop below and wait on a
    // send that the stopping carrier may never finish; the running requests
    // would then keep themselves and this client alive for good. Everything
    // here goes on the null connection, so removing it drops what is queued.
    velto_coap_client_remove_connection(engine_.get(), nullptr);
    ownerCall_ = outerCall;
    processEvents();
}

void CoapClientImpl::execute(const std::shared_ptr<CoapRequest>& request, CoapRequest::CompletionHandler handler)
{
    // A refusal follows the call that made it, so that the next call on the
    // request finds it done.
    auto fail = [this, &handler](boost::system::error_code ec) {
        IoService::postFollowUp(io_, [handler = std::move(handler), ec]() {
            if (handler) {
                CoapResponse none;
                handler(ec, none);
            }
        });
    };
    if (stopped_) {
        fail(make_error_code(CommonError::stopped));
        return;
    }
    auto connection = connection_.lock();
    if (!connection || !connection->isConnected()) {
        fail(make_error_code(CommonError::not_connected));
        return;
    }
    if (request->request_ == nullptr || !request->renewIfEnded()) {
        fail(make_error_code(CommonError::operation_failed));
        return;
    }
    request->completion_ = std::move(handler);
    request->self_ = request;
    // The engine's notification of this change is taken up right here, not
    // posted: from inside a run of the events (a completion that starts the
    // next request) that run goes on to it anyway.
    ownerCall_ = true;
    velto_coap_client_request_execute(request->request_);
    ownerCall_ = false;
    if (notified_ && !inEvents_) {
        processEvents();
    }
}

void CoapClientImpl::processEvents()
{
    // A completion may release the last request that holds this object.
    auto self = shared_from_this();
    const bool outer = !inEvents_;
    inEvents_ = true;
    notified_ = false;
    runEvents();
    if (outer) {
        inEvents_ = false;
        // A change the run may not have seen (a request executed or
        // cancelled by a completion) is looked at once more, later.
        if (notified_) {
            notified_ = false;
            postProcessEvents();
        }
    }
}

void CoapClientImpl::runEvents()
{
    // Completions come first: one that a call ended (a stop) is delivered
    // by the run that call leads to, whatever the carrier is still sending.
    for (;;) {
        const int event = velto_coap_client_get_next_event(engine_.get(), now());
        if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
            velto_coap_client_handle_callback(engine_.get());
        } else if (event == VELTO_COAP_CLIENT_EVENT_SEND) {
            if (sendNext() == Sent::CARRIER_FULL) {
                return;  // a completion runs the events again
            }
        } else {
            if (event == VELTO_COAP_CLIENT_EVENT_WAIT) {
                handleWait();
            }
            return;
        }
    }
}

CoapClientImpl::Sent CoapClientImpl::sendNext()
{
    auto connection = connection_.lock();
    if (!connection) {
        return Sent::CARRIER_FULL;
    }
    if (freeSendBuffers_.empty()) {
        if (sendBuffers_.size() >= kSendsAtOnce) {
            return Sent::CARRIER_FULL;
        }
        sendBuffers_.push_back(std::make_unique<SendBuffer>());
        freeSendBuffers_.push_back(sendBuffers_.size() - 1);
    }
    const size_t index = freeSendBuffers_.back();
    SendBuffer& buffer = *sendBuffers_[index];
    const size_t limit = std::min<size_t>(connection->maxPacketSize(), buffer.size());
    void* target = nullptr;
    uint8_t* end = velto_coap_client_create_packet(engine_.get(), now(), buffer.data(), buffer.data() + limit, &target);
    if (end == nullptr) {
        return Sent::NOTHING;
    }
    freeSendBuffers_.pop_back();
    const auto length = static_cast<size_t>(end - buffer.data());
    connection->asyncSendCoap(std::span<const uint8_t>(buffer.data(), length),
                              [self = shared_from_this(), index](const boost::system::error_code&) {
                                  // A failed send is a lost datagram: retransmission covers it.
                                  self->sendCompleted(index);
                              });
    return Sent::DATAGRAM;
}

void CoapClientImpl::sendCompleted(size_t buffer)
{
    freeSendBuffers_.push_back(buffer);
    // A carrier that completes at once (or fails what it holds, from a
    // completion) does so inside a run of the events, which asks the engine
    // again before it ends.
    if (!inEvents_) {
        processEvents();
    }
}

void CoapClientImpl::handleWait()
{
    const uint32_t current = now();
    const uint32_t next = velto_coap_client_get_next_timeout(engine_.get(), current);
    if (timerArmed_ && static_cast<int32_t>(next - armedDeadline_) >= 0) {
        return;
    }
    timerArmed_ = true;
    armedDeadline_ = next;
    const int32_t delay = std::max<int32_t>(0, static_cast<int32_t>(next - current));
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->handleTimer(ec); });
}

void CoapClientImpl::handleTimer(const boost::system::error_code& ec)
{
    if (ec) {
        return;
    }
    timerArmed_ = false;
    velto_coap_client_handle_timeout(engine_.get(), now());
    processEvents();
}

void CoapClientImpl::postProcessEvents()
{
    // After a call (a stop that cancelled a request) its completion runs
    // before the next call.
    IoService::postFollowUp(io_, [self = shared_from_this()]() { self->processEvents(); });
}

void CoapClientImpl::notifyEvent(void* userData)
{
    // Never re-enter the engine from inside one of its calls. The owner's
    // own calls take the notification up when they return, and a run of the
    // events asks the engine again before it ends.
    auto* client = static_cast<CoapClientImpl*>(userData);
    if (client->ownerCall_ || client->inEvents_) {
        client->notified_ = true;
        return;
    }
    client->postProcessEvents();
}

} // namespace velto::coap
