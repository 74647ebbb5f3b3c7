#pragma once
// The peer-to-peer upgrade of one relayed connection: learn the client's
// outside endpoint by STUN, ask the device for its endpoints over CoAP, then
// in attempts with doubling pauses tell the device the client's endpoints and
// probe the device's. The first packet carrying this connection's id names the
// channel that becomes the active one: an answer to a probe from an endpoint
// that was probed, or the packet the device sends to the client's endpoints,
// from wherever its NAT let it out.

#include "channel_queue.hpp"
#include "nat_analysis.hpp"
#include "p2p_channel.hpp"
#include "p2p_socket.hpp"

#include <connection/channel.hpp>
#include <connection/link_timers.hpp>
#include <coap_cpp/coap_client.hpp>
#include <util/get_local_ips.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velto::context {
class Context;
}

namespace velto::rendezvous {

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
public:
    using Completion = std::function<void(const boost::system::error_code&, std::shared_ptr<Channel>)>;

    enum PacketType : uint8_t { PROBE = 1, PROBE_ANSWER = 2, DEVICE_RENDEZVOUS = 3 };
    static constexpr int kLastAttempt = 6;
    static constexpr int kBasePauseMs = 500;

    // The pauses between attempts run on `timers`: the steady clock in the
    // core, a virtual one in tests.
    Rendezvous(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<coap::CoapClient> coapClient, std::shared_ptr<P2pSocket> socket,
               context::Context& context, const util::RandomId& connectionId,
               std::shared_ptr<connection::LinkTimers> timers);

    // Starts the procedure; the completion runs once, never inside this call:
    // success with the channel the device answered on, "Timeout" after the
    // last attempt or "Stopped".
    void asyncRendedezvous(const std::string& stunHost, uint16_t stunPort, Completion completion);
    // A control packet of type 2 or 3 with the channel it arrived on.
    void handlePacket(std::span<const uint8_t> packet, std::shared_ptr<Channel> channel);
    void stop();

private:
    void asyncDeviceEndpoints();
    void getLocalEps();
    void sendProbes();
    void sendRendezvousRequestToDevice();
    void handleStunResult(const boost::system::error_code& ec, const StunResult& result);
    void checkStart();
    void startRendezvous();
    void nextAttempt();
    void succeeded(std::shared_ptr<Channel> channel);
    void complete(const boost::system::error_code& ec, std::shared_ptr<Channel> channel);
    void addClientEndpoint(const boost::asio::ip::udp::endpoint& ep);

    boost::asio::io_context& io_;
    std::set<std::shared_ptr<Channel>> channels_;
    std::shared_ptr<ChannelQueue> probeQueue_;
    std::shared_ptr<coap::CoapClient> coapClient_;
    std::shared_ptr<P2pSocket> socket_;
    context::Context& context_;
    Completion completion_;
    std::shared_ptr<StunTestOperation> stunOperation_;
    bool stunDone_ = false;
    bool deviceEndpointsDone_ = false;
    bool localEndpointsDone_ = false;
    std::vector<boost::asio::ip::udp::endpoint> clientEndpoints_;
    std::vector<boost::asio::ip::udp::endpoint> deviceEndpoints_;
    util::RandomId connectionId_;
    bool stopped_ = false;
    std::shared_ptr<connection::LinkTimers> timers_;
    std::unique_ptr<connection::LinkTimers::Timer> timer_;
    int attempt_ = 0;
    std::shared_ptr<util::GetLocalIps> localIps_;
    nlohmann::json report_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
};

} // namespace velto::rendezvous
