/*
 * Opens the tunnel in two stages, a CoAP GET that checks the service on the device and then a UDP
 * socket bound to loopback, and hands what local senders send to the flow code in batches.
 * asyncOpen sends the request; handleServiceResponse judges the reply, opens the socket and starts
 * reading. From there startReceive waits until the socket is readable and receiveBatch reads, then
 * waits again, posts itself or pauses. stop sets stopped_, which the callbacks here check before
 * they go on. The fragment threshold has to be set before asyncOpen is called.
 */
#include "udp_tunnel_impl.hpp"

#include "udp_tunnel_drops.hpp"

#include <connection/connection.hpp>
#include <connection/connection_error.hpp>
#include <tunnel/tunnel_error.hpp>
#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <util/cbor.hpp>
#include <util/common_error.hpp>
#include <util/io_service.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace velto::tunnel {

namespace {

constexpr int kGet = 1;
constexpr uint16_t kContent = 205;
constexpr uint16_t kForbidden = 403;
constexpr uint16_t kNotFound = 404;

// The id becomes the last segment of the request path, so a slash inside it would address another
// resource. Length counts bytes: 255 passes, 256 does not.
bool validServiceId(const std::string& id)
{
    return !id.empty() && id.size() <= UdpTunnelImpl::kMaxServiceIdLength && id.find('/') == std::string::npos;
}

// A 2.05 CBOR reply describes the service when it is a map whose "Id" is this id.
bool describesService(std::span<const uint8_t> payload, const std::string& serviceId)
{
    nlohmann::json value;
    if (!util::decodeCbor(payload, UdpTunnelImpl::kCborDepth, value) || !value.is_object()) {
        return false;
    }
    auto id = value.find("Id");
    // The type check has to come before get_ref, which throws when the value is not a string.
    return id != value.end() && id->is_string() && id->get_ref<const std::string&>() == serviceId;
}

} // namespace

// The object must be owned by a shared_ptr, since asyncOpen, stop and the read loop call
// shared_from_this. createdAt_ is the zero point of the tunnel's millisecond clock.
UdpTunnelImpl::UdpTunnelImpl(boost::asio::io_context& io, std::weak_ptr<Tunnelling> tunnelling,
                             std::weak_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger)
    : io_(io),
      tunnelling_(std::move(tunnelling)),
      connection_(std::move(connection)),
      logger_(std::move(logger)),
      createdAt_(std::chrono::steady_clock::now()),
      tracker_(logger_, "velto::tunnel::UdpTunnelImpl")
{
}

UdpTunnelImpl::~UdpTunnelImpl() = default;

int32_t UdpTunnelImpl::elapsedMs(SteadyTime t) const
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - createdAt_).count();
    // Going through uint32_t makes the count wrap modulo 2^32: after 2147483648 ms, about 24.8
    // days, the result turns negative. Compare such times by their difference, never directly.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

UdpTunnelImpl::SteadyTime UdpTunnelImpl::reassemblyDeadline(SteadyTime now, int32_t nowMs, int32_t expiry)
{
    // The unsigned subtraction stays right across the wrap. With nowMs 2147483640 and expiry
    // -2147483646 it gives 2147483650 - 2147483640 = 10, so the deadline is 10 ms ahead; an expiry
    // already reached gives zero or less and is due at once.
    auto diff = static_cast<int32_t>(static_cast<uint32_t>(expiry) - static_cast<uint32_t>(nowMs));
    return diff > 0 ? now + std::chrono::milliseconds(diff) : now;
}

std::string UdpTunnelImpl::endpointToString(const Endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void UdpTunnelImpl::post(Completion completion, boost::system::error_code ec)
{
    // Ordered with the calls: a later call finds the completion done.
    IoService::postFollowUp(io_, [completion = std::move(completion), ec]() {
        // An empty completion is allowed on this path.
        if (completion) {
            completion(ec);
        }
    });
}

void UdpTunnelImpl::asyncOpen(const std::string& serviceId, uint16_t localPort, Completion completion)
{
    // Set ahead of the checks, so setFragmentThreshold is refused from here on even when this call
    // fails.
    openRequested_ = true;
    if (stopped_) {
        post(std::move(completion), CommonError::stopped);
        return;
    }
    // A failed look-up leaves both flags false, so asyncOpen may be called again after it.
    if (opening_ || opened_) {
        post(std::move(completion), CommonError::invalid_state);
        return;
    }
    if (!validServiceId(serviceId)) {
        post(std::move(completion), CommonError::invalid_argument);
        return;
    }
    auto connection = connection_.lock();
    if (!connection || !connection->isConnected()) {
        post(std::move(completion), ConnectionError::not_connected);
        return;
    }
    serviceId_ = serviceId;
    localPort_ = localPort;
    opening_ = true;
    auto request = connection->createCoapRequest(kGet, kServicesPath + serviceId);
    // Held weakly: it only lets stop() cancel the look-up. The callback's self keeps the tunnel
    // alive until the reply is handled.
    serviceRequest_ = request;
    auto self = shared_from_this();
    request->asyncExecute([self, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                     const coap::CoapResponse& response) {
        self->handleServiceResponse(completion, ec, response);
    });
}

void UdpTunnelImpl::handleServiceResponse(const Completion& completion, const boost::system::error_code& ec,
                                          const coap::CoapResponse& response)
{
    // Cleared before any completion runs, so that a completion told of a failed look-up can call
    // asyncOpen again directly.
    opening_ = false;
    if (stopped_) {
        completion(CommonError::stopped);
        return;
    }
    if (ec) {
        completion(ec);
        return;
    }
    uint16_t status = response.getStatusCode();
    if (status == kForbidden) {
        completion(CommonError::forbidden);
        return;
    }
    if (status == kNotFound) {
        completion(CommonError::not_found);
        return;
    }
    if (status != kContent) {
        VELTO_LOG_ERROR(logger_, kModule, "Getting the udp tunnel service failed with code {}", status);
        completion(CommonError::bad_response);
        return;
    }
    if (response.getContentFormat() != kCbor) {
        VELTO_LOG_ERROR(logger_, kModule, "The udp tunnel service response is not cbor, content format {}",
                        response.getContentFormat());
        completion(CommonError::bad_response);
        return;
    }
    if (!describesService(response.getPayload(), serviceId_)) {
        VELTO_LOG_ERROR(logger_, kModule, "The udp tunnel service response does not describe the service {}",
                        serviceId_);
        completion(CommonError::bad_response);
        return;
    }
    auto connection = connection_.lock();
    if (!connection) {
        completion(ConnectionError::not_connected);
        return;
    }
    if (auto error = openSocket()) {
        // Unlike a failed look-up, a failed socket is final: a later asyncOpen completes with
        // CommonError::stopped.
        stopped_ = true;
        completion(error);
        return;
    }
    // Every tunnel datagram of this tunnel, whole or fragment, then fits a connection datagram.
    connection->getDatagrams()->setMaxDatagramSize(fragmentThreshold_ + DATAGRAM_OVERHEAD);
    // The device's datagrams on a port where no flow listens (it closed here
    // first) are lost; which tunnel's they were is not known, so they count
    // for the process only. A notice that the flow is gone there is no loss.
    connection->getDatagrams()->setUnclaimedReceiver([](std::span<const uint8_t> payload) {
        // The notice is exactly one byte, so a longer payload counts as a loss even if it starts
        // with that byte. The size test also keeps payload[0] from being read when the payload is
        // empty.
        if (payload.size() != 1 || payload[0] != VM_UDP_TUNNEL_TYPE_FLOW_GONE) {
            UdpTunnelDrops::count(UdpTunnelDrops::NO_FLOW);
        }
    });
    // Set before the completion runs, because getLocalPort fails until then and the completion may
    // well ask for the port.
    opened_ = true;
    startReceive();
    completion(CommonError::ok);
}

boost::system::error_code UdpTunnelImpl::openSocket()
{
    // The queue was built on the old *socket_, so it goes before that socket is closed and
    // replaced.
    localQueue_.reset();
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    socket_ = std::make_unique<boost::asio::ip::udp::socket>(io_);
    boost::system::error_code ec;
    socket_->open(boost::asio::ip::udp::v4(), ec);
    if (!ec) {
        // Port 0 lets the system choose a free port; the one it chose is read back into localPort_
        // below.
        socket_->bind(Endpoint(boost::asio::ip::address_v4::loopback(), localPort_), ec);
    }
    if (!ec) {
        // The receiver reads the native handle directly, and a blocking read on an empty socket
        // would hold up the whole io thread.
        socket_->non_blocking(true, ec);
    }
    if (ec) {
        // A separate variable, so that ec still holds the reason for the failure when it is mapped
        // below.
        boost::system::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
        if (ec == boost::asio::error::address_in_use) {
            return TunnelError::port_in_use;
        }
        if (ec == boost::asio::error::access_denied) {
            return TunnelError::privileged_port;
        }
        VELTO_LOG_ERROR(logger_, kModule, "Cannot create the udp tunnel socket {} code: {}", ec.message(),
                        ec.value());
        return ec;
    }
    // Smaller buffers only make losses in a burst likelier, so a failure here is logged and the
    // open goes on.
    boost::system::error_code bufferError;
    socket_->set_option(boost::asio::socket_base::send_buffer_size(kSendBufferSize), bufferError);
    if (!bufferError) {
        socket_->set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferSize), bufferError);
    }
    if (bufferError) {
        VELTO_LOG_WARN(logger_, kModule, "Cannot set the buffers of the udp tunnel socket: {}",
                       bufferError.message());
    }
    boost::system::error_code endpointError;
    localPort_ = socket_->local_endpoint(endpointError).port();
    util::UdpBatchReceiver::enableGro(socket_->native_handle());
    localQueue_ = std::make_unique<util::UdpSendQueue>(*socket_);
    return CommonError::ok;
}

void UdpTunnelImpl::startReceive()
{
    if (stopped_ || !socket_) {
        return;
    }
    auto self = shared_from_this();
    // The wait reports readiness without reading anything. Its self keeps the tunnel alive until
    // the wait ends, which closing the socket in stop() brings about with operation_aborted.
    socket_->async_wait(boost::asio::ip::udp::socket::wait_read, [self](const boost::system::error_code& ec) {
        if (self->stopped_ || ec == boost::asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            VELTO_LOG_TRACE(self->logger_, kModule, "Udp tunnel socket receive error {}", ec.message());
            self->startReceive();
            return;
        }
        self->receiveBatch();
    });
}

void UdpTunnelImpl::receiveBatch()
{
    if (stopped_ || !socket_ || readPaused_) {
        return;
    }
    // Checked before reading, so that with no room left the datagrams stay in the kernel's buffer.
    if (!roomToRead()) {
        pauseReading();
        return;
    }
    // No more at a time than the connection has send slots for, so that
    // little is copied to wait; with none free, a few, as the flows being
    // made and the new senders need none.
    std::size_t room = std::min(util::UdpBatchReceiver::kMessages, kLocalReadAtMost);
    if (auto connection = connection_.lock()) {
        // With 3 slots free at most 3 messages are read. With none free the lower bound still
        // gives 1, so the read is never asked for zero.
        room = std::clamp<std::size_t>(connection->getDatagrams()->freeSendSlots(), 1, room);
    }
    boost::system::error_code ec;
    const std::size_t n = receiver_.read(socket_->native_handle(), room, ec,
                                         [this](const util::UdpBatchReceiver::Datagram& datagram) {
                                             // If a datagram earlier in the batch led to a stop,
                                             // the rest are passed over.
                                             if (stopped_) {
                                                 return;
                                             }
                                             // A datagram that filled the buffer was cut: never forwarded.
                                             if (datagram.bytes.size() > kMaxLocalDatagram) {
                                                 drop(UdpTunnelDrops::CUT);
                                                 return;
                                             }
                                             handleLocalDatagram(datagram.sender, datagram.bytes);
                                         });
    // The callbacks above may have changed the tunnel's state, so it is checked again before the
    // socket is used.
    if (stopped_ || !socket_) {
        return;
    }
    // What this batch left waiting may have used up the room that was there before the read.
    if (!roomToRead()) {
        pauseReading();
        return;
    }
    // Fewer than asked for means the socket is drained: with room 8, reading 5 goes back to
    // waiting, while reading 8 posts another round.
    if (ec == boost::asio::error::would_block || (!ec && n < room)) {
        startReceive();
        return;
    }
    // Any other error is only traced, and reading is tried again from the post below.
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "Udp tunnel socket receive error {}", ec.message());
    }
    // More may be waiting: go on once the sends of this batch have gone out.
    boost::asio::post(io_, [self = shared_from_this()]() { self->receiveBatch(); });
}

void UdpTunnelImpl::asyncClose(Completion completion)
{
    // Tested before stopped_, so a tunnel whose open is still pending or has failed gets
    // invalid_state. Nothing here clears opened_, so a second close gets stopped instead.
    if (!opened_) {
        VELTO_LOG_ERROR(logger_, kModule, "Calling close on a udp tunnel which was never opened");
        post(std::move(completion), CommonError::invalid_state);
        return;
    }
    if (stopped_) {
        post(std::move(completion), CommonError::stopped);
        return;
    }
    stop();
    post(std::move(completion), CommonError::ok);
}

void UdpTunnelImpl::stop()
{
    // A failed socket open set stopped_ and left nothing behind to stop.
    if (stopped_) {
        return;
    }
    // Keeps the tunnel alive to the end of this method, even if closing the flows lets go of other
    // references to it.
    auto self = shared_from_this();
    // Runs while stopped_ is still false and before any flow is closed, so it finds the flows as
    // they were.
    deleteFlowsOnDevice();
    stopped_ = true;
    if (auto request = serviceRequest_.lock()) {
        // stopped_ is already set, so if the request's callback still runs, it completes the open
        // with CommonError::stopped.
        request->stop();
    }
    serviceRequest_.reset();
    if (socket_) {
        // What this turn delivered still reaches its senders.
        if (localQueue_) {
            localQueue_->flushBeforeClose();
        }
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    // Looping over a copy stays valid even if closeFlow erases from flows_, and it holds each flow
    // until the loop is done.
    auto flows = flows_;
    for (auto& [source, flow] : flows) {
        closeFlow(flow, "the tunnel was stopped");
    }
    if (dropsLater_) {
        dropsLater_->cancel();
    }
    // What waited for its second is told now.
    logDrops();
}

boost::system::error_code UdpTunnelImpl::getLocalPort(uint16_t* port) const
{
    // On failure *port is left untouched.
    if (!opened_ || stopped_) {
        return CommonError::invalid_state;
    }
    *port = localPort_;
    return CommonError::ok;
}

boost::system::error_code UdpTunnelImpl::setFragmentThreshold(uint64_t threshold)
{
    // The threshold goes into the connection's datagram limit once, while opening; a later change
    // would not reach that limit.
    if (stopped_ || openRequested_) {
        return CommonError::invalid_state;
    }
    // Zero would leave a fragment no room for data. At the upper bound the limit given to the
    // connection is 1423 + 12 = 1435.
    if (threshold < 1 || threshold > MAX_FRAGMENT_THRESHOLD) {
        return CommonError::invalid_argument;
    }
    fragmentThreshold_ = threshold;
    return CommonError::ok;
}

} // namespace velto::tunnel
