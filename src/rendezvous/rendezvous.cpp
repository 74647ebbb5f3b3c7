/*
 * Searches for a direct UDP path to the device and hands the channel that works to a completion.
 * Three lookups run side by side, for device endpoints, local addresses and STUN; each sets its
 * flag and calls checkStart(), and the last to finish starts the attempts. An attempt sends the
 * client's endpoints to the device, queues one probe per known channel and arms the timer for the
 * next. A matching packet, the timeout or stop() ends the search, and whichever takes completion_
 * first decides the result.
 */
#include "rendezvous.hpp"

#include "rendezvous_endpoints.hpp"

#include <context/context.hpp>
#include <util/common_error.hpp>

#include <coap/velto_coap_client.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace velto::rendezvous {

namespace {

constexpr const char* kModule = "rendezvous";
// Byte 0 is 0xF1, the connection id starts at byte 1, byte 15 is the channel id and byte 16 the
// packet type, so the last index of 16 gives 17 bytes.
constexpr std::size_t kPacketSize = 17;
constexpr std::size_t kRequestBufferSize = 1024;
constexpr uint16_t kContentFormatCbor = 60;
// CoAP code 2.05 written as class times 100 plus detail.
constexpr uint16_t kCoapContent = 205;

const char* natTypeName(NatType type)
{
    switch (type) {
        case 1: return "INDEPENDENT";
        case 2: return "ADDRESS_DEPENDENT";
        case 3: return "PORT_DEPENDENT";
        default: return "UNKNOWN";
    }
}

} // namespace

// Members are initialized in the order the class declares them, and this list depends on it:
// timer_ is made from timers_, localIps_ copies the logger before it is moved into logger_, and
// tracker_ reads logger_ after that.
Rendezvous::Rendezvous(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<coap::CoapClient> coapClient, std::shared_ptr<P2pSocket> socket,
                       context::Context& context, const util::RandomId& connectionId,
                       std::shared_ptr<connection::LinkTimers> timers)
    : io_(io),
      probeQueue_(std::make_shared<ChannelQueue>(io)),
      coapClient_(std::move(coapClient)),
      socket_(std::move(socket)),
      context_(context),
      connectionId_(connectionId),
      timers_(std::move(timers)),
      timer_(timers_->makeTimer()),
      localIps_(std::make_shared<util::GetLocalIps>(io, logger)),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::rendezvous::Rendezvous")
{
    report_["eventType"] = "CLIENT_RENDEZVOUS";
    report_["connectionId"] = util::toHex(connectionId_);
}

void Rendezvous::asyncRendedezvous(const std::string& stunHost, uint16_t stunPort, Completion completion)
{
    if (stopped_) {
        boost::asio::post(io_, [completion = std::move(completion)]() {
            completion(CommonError::stopped, nullptr);
        });
        return;
    }
    // Stored before the lookups start, because handlePacket() ignores packets while completion_ is
    // empty.
    completion_ = std::move(completion);
    asyncDeviceEndpoints();
    getLocalEps();
    // The probe queue is still empty here; this starts the pop that picks up channels once
    // nextAttempt() pushes them.
    sendProbes();
    std::weak_ptr<Rendezvous> weak = weak_from_this();
    auto stunTest = context_.getStunTest();
    if (!stunTest) {
        // A missing STUN test is treated as a failed one: the search goes on with the local
        // addresses alone. Posting keeps handleStunResult() from running inside this call.
        boost::asio::post(io_, [weak]() {
            if (auto self = weak.lock()) {
                self->handleStunResult(CommonError::stopped, StunResult{});
            }
        });
        return;
    }
    stunOperation_ = stunTest->asyncStunTest(stunHost, stunPort,
                                             [weak](const boost::system::error_code& ec, const StunResult& result) {
                                                 if (auto self = weak.lock()) {
                                                     // Cleared first, so that a later stop() does not try
                                                     // to cancel an operation that has already finished.
                                                     self->stunOperation_.reset();
                                                     self->handleStunResult(ec, result);
                                                 }
                                             });
}

void Rendezvous::asyncDeviceEndpoints()
{
    auto request = coapClient_->createRequest(1, "/p2p/endpoints");
    request->asyncExecute(
        [self = shared_from_this(), request](const boost::system::error_code& ec, const coap::CoapResponse& response) {
            if (ec) {
                // A failed lookup is only noted in the report and still counts as done. With no
                // device endpoints there is nothing to probe, but the attempts still tell the
                // device where to send its own packet.
                self->report_["deviceP2pEndpointsError"] = ec.message();
            } else if (response.getStatusCode() == kCoapContent) {
                for (const auto& ep : parseEndpoints(response.getPayload())) {
                    // Bounds how many probes each attempt sends. The loop goes on past the limit
                    // so that every ignored endpoint is logged.
                    if (self->deviceEndpoints_.size() >= kMaxProbeTargets) {
                        VELTO_LOG_TRACE(self->logger_, kModule, "Ignoring device endpoint {} beyond {} targets",
                                        endpointText(ep), kMaxProbeTargets);
                        continue;
                    }
                    self->deviceEndpoints_.push_back(ep);
                }
            } else {
                self->report_["deviceP2pEndpointsCoapStatus"] = response.getStatusCode();
            }
            if (self->stopped_) {
                return;
            }
            self->deviceEndpointsDone_ = true;
            self->checkStart();
        });
}

void Rendezvous::getLocalEps()
{
    localIps_->asyncGetLocalIps(
        [self = shared_from_this()](const boost::system::error_code&, std::vector<boost::asio::ip::address> ips) {
            for (const auto& ip : ips) {
                // The socket is bound to the any address, so its one port is paired with each
                // local address. If the socket is not open the port is 0, and addClientEndpoint()
                // drops the entry.
                self->addClientEndpoint({ip, self->socket_->getLocalPort()});
            }
            self->localEndpointsDone_ = true;
            self->checkStart();
        });
}

void Rendezvous::addClientEndpoint(const boost::asio::ip::udp::endpoint& ep)
{
    if (!usableEndpoint(ep)) {
        VELTO_LOG_TRACE(logger_, kModule, "Ignoring unusable client endpoint {}", endpointText(ep));
        return;
    }
    // Stored unmapped, so that encodeEndpoints() writes an IPv4 address as 4 bytes and not as 16.
    // Duplicates are kept, for example when STUN reports an address that is also local.
    clientEndpoints_.push_back(unmapped(ep));
}

void Rendezvous::handleStunResult(const boost::system::error_code& ec, const StunResult& result)
{
    // Set for failure as well, since a failed STUN test must not hold back the start.
    stunDone_ = true;
    if (ec) {
        report_["clientStunError"] = ec.message();
    } else {
        for (const auto& ep : result.endpoints) {
            addClientEndpoint(ep);
        }
        if (result.filtering) {
            report_["clientNatFiltering"] = natTypeName(*result.filtering);
        }
        if (result.mapping) {
            report_["clientNatMapping"] = natTypeName(*result.mapping);
        }
        if (result.defectFirewall) {
            report_["clientNatMissingFirewall"] = *result.defectFirewall;
        }
    }
    checkStart();
}

void Rendezvous::checkStart()
{
    // The flags are never cleared, so each lookup may report only once; another call after the
    // third flag is set would start the attempts again.
    if (!stopped_ && stunDone_ && deviceEndpointsDone_ && localEndpointsDone_) {
        startRendezvous();
    }
}

void Rendezvous::startRendezvous()
{
    if (stopped_) {
        return;
    }
    report_["clientEndpoints"] = nlohmann::json::array();
    report_["deviceEndpoints"] = nlohmann::json::array();
    for (const auto& ep : clientEndpoints_) {
        report_["clientEndpoints"].push_back(endpointText(ep));
    }
    for (const auto& ep : deviceEndpoints_) {
        report_["deviceEndpoints"].push_back(endpointText(ep));
    }
    for (const auto& ep : deviceEndpoints_) {
        auto channel = std::make_shared<P2pChannel>(io_, socket_, ep);
        channel->setChannelId(0);
        channels_.insert(channel);
    }
    nextAttempt();
}

void Rendezvous::nextAttempt()
{
    if (stopped_) {
        return;
    }
    // Attempts 0 to 6 send, which makes seven. The check runs after the pause of attempt 6, so
    // late answers still have that whole pause to arrive.
    if (attempt_ > kLastAttempt) {
        complete(CommonError::timeout, nullptr);
        return;
    }
    sendRendezvousRequestToDevice();
    for (const auto& channel : channels_) {
        probeQueue_->push(channel);
    }
    // The pause is 500 ms after attempt 0, 1000 ms after attempt 1 and 32000 ms after attempt 6,
    // 63.5 seconds in all before the timeout.
    const auto pause = std::chrono::milliseconds((int64_t{1} << attempt_) * kBasePauseMs);
    attempt_++;
    // This object owns the timer, so a shared_ptr in the callback would form a cycle; the weak one
    // does not.
    timer_->arm(timers_->now() + pause, [weak = weak_from_this()]() {
        if (auto self = weak.lock()) {
            self->nextAttempt();
        }
    });
}

void Rendezvous::sendRendezvousRequestToDevice()
{
    std::array<uint8_t, kRequestBufferSize> buffer{};
    auto size = encodeEndpoints(clientEndpoints_, buffer);
    // Only this request is skipped; nextAttempt() still probes and arms its timer.
    if (!size) {
        VELTO_LOG_ERROR(logger_, kModule, "cbor buffer is too small for rendezvous request");
        return;
    }
    auto request = coapClient_->createRequest(2, "/p2p/rendezvous");
    request->setPayload(kContentFormatCbor, std::span<const uint8_t>(buffer.data(), *size));
    // CoAP does not resend a nonconfirmable message, so a lost one is made up for by the next
    // attempt.
    velto_coap_client_request_set_nonconfirmable(request->getRequest());
    // The response is ignored, as the device's real answer arrives through handlePacket(). The
    // captures keep the request alive until it finishes.
    request->asyncExecute([self = shared_from_this(), request](const boost::system::error_code&,
                                                                const coap::CoapResponse&) {});
}

void Rendezvous::sendProbes()
{
    // One probe is under way at a time: the next pop starts from the send handler, whether or not
    // the send worked. The chain ends when the queue reports an error or gives no channel.
    probeQueue_->asyncPop([self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::shared_ptr<Channel> channel) {
        if (ec || !channel) {
            return;
        }
        // asyncSend() takes only a view of the bytes, so the send handler holds the array to keep
        // them valid until it runs.
        auto probe = std::make_shared<std::array<uint8_t, kPacketSize>>();
        (*probe)[0] = 0xF1;
        std::copy(self->connectionId_.begin(), self->connectionId_.end(), probe->begin() + 1);
        (*probe)[15] = channel->getChannelId();
        (*probe)[16] = PROBE;
        VELTO_LOG_TRACE(self->logger_, kModule, "Sending rendezvous {}", channel->getName());
        channel->asyncSend(*probe, [self, channel, probe](const boost::system::error_code&) { self->sendProbes(); });
    });
}

void Rendezvous::handlePacket(std::span<const uint8_t> packet, std::shared_ptr<Channel> channel)
{
    // The length check covers the read of byte 16 below. An empty completion_ means the search has
    // not begun or is already decided, so late answers end here.
    if (packet.size() < kPacketSize || stopped_ || !completion_ || !channel) {
        return;
    }
    uint8_t type = packet[16];
    if (type != PROBE_ANSWER && type != DEVICE_RENDEZVOUS) {
        return;
    }
    // Besides the client, only the device knows the connection id.
    if (!std::equal(connectionId_.begin(), connectionId_.end(), packet.begin() + 1)) {
        VELTO_LOG_TRACE(logger_, kModule, "Dropping rendezvous packet with another connection id");
        return;
    }
    if (type == DEVICE_RENDEZVOUS) {
        // The device sent this to one of our endpoints and it got through: its
        // sender is a path that works, also when the device's NAT gave it a
        // port the device never listed. One probe back keeps it open from our
        // side too.
        if (channels_.count(channel) == 0) {
            // The set compares pointers and not endpoints, so a channel newly made for an endpoint
            // already probed also counts as new.
            probeQueue_->push(channel);
            channels_.insert(channel);
        }
        succeeded(std::move(channel));
        return;
    }
    // An answer to a probe proves the path it came on, which need not be the
    // one the probe went out on: a device behind a NAT that gives each
    // destination its own port answers from a port it never listed.
    succeeded(std::move(channel));
}

void Rendezvous::succeeded(std::shared_ptr<Channel> channel)
{
    timer_->cancel();
    // Written before complete(), which logs the report.
    report_["p2pChannel"] = channel->getName();
    complete({}, std::move(channel));
}

void Rendezvous::complete(const boost::system::error_code& ec, std::shared_ptr<Channel> channel)
{
    // Emptied before the call, so that a second answer, or a stop() made from inside the
    // completion, finds nothing left to run.
    auto completion = std::exchange(completion_, nullptr);
    if (!completion) {
        return;
    }
    VELTO_LOG_INFO(logger_, kModule, "{}", report_.dump());
    completion(ec, std::move(channel));
}

void Rendezvous::stop()
{
    stopped_ = true;
    if (auto completion = std::exchange(completion_, nullptr)) {
        // Runs directly inside stop(), so the caller must be ready for the completion at that
        // point.
        completion(CommonError::stopped, nullptr);
    }
    if (auto stunTest = context_.getStunTest()) {
        stunTest->cancelOperation(stunOperation_);
    }
    stunOperation_.reset();
    // The pop waiting in sendProbes() holds a reference to this object, so the queue has to be
    // stopped for it to be released.
    probeQueue_->stop();
    timer_->cancel();
}

} // namespace velto::rendezvous
