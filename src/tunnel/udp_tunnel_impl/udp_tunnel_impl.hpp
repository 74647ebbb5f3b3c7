#pragma once
// A UDP service of the device on a UDP port of 127.0.0.1. Every local sender
// gets a flow that the device grants; each flow carries its datagrams as
// connection datagrams on the datagram port of its grant, in both directions.
// Core thread only.

#include "udp_tunnel_drops.hpp"
#include "udp_tunnel_reassembler.hpp"
#include "udp_tunnel_sender.hpp"

#include <coap_cpp/coap_request.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/udp_batch_receiver.hpp>
#include <util/udp_send_queue.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::connection {
class Connection;
}

namespace velto::tunnel {

class Tunnelling;

class UdpTunnelImpl : public std::enable_shared_from_this<UdpTunnelImpl> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using Endpoint = boost::asio::ip::udp::endpoint;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // 06 00 01, a datagram port of up to 8 bytes and the flags byte.
    static constexpr uint64_t DATAGRAM_OVERHEAD = 12;
    // 1435, the largest connection datagram, less the overhead.
    static constexpr uint64_t MAX_FRAGMENT_THRESHOLD = 1423;
    static constexpr std::size_t kMaxServiceIdLength = 255;
    static constexpr uint64_t kMaxLocalDatagram = 65507;
    // One byte more than the largest datagram, so that a cut one shows.
    static constexpr std::size_t kReadBufferSize = kMaxLocalDatagram + 1;
    static constexpr int kSendBufferSize = 262144;
    // Room in the kernel for what local senders send while the tunnel waits
    // for the connection: a burst of 128 datagrams of 1200 bytes takes about
    // 300 KB of it, more than the system's default (at most the system's
    // net.core.rmem_max is granted).
    static constexpr int kReceiveBufferSize = 4194304;
    // Kernel messages one read of the local socket takes at most: a
    // window of datagrams of up to 2 fragments fills the connection's 16
    // send slots. Its first datagram leaves at once and the rest in batches
    // (util/udp_send_queue.hpp), so that the device starts on the first
    // while this side still reads and seals the others.
    static constexpr std::size_t kLocalReadAtMost = 8;
    static constexpr std::size_t kMaxFlows = 32;
    // What one sender may have waiting, in datagrams and in bytes (a burst
    // of 256 datagrams of 1 KB). A sender whose flow is being made that sends
    // more loses the rest (counted); one whose datagrams wait for the
    // connection's send slots makes the tunnel stop reading its socket until
    // they go, so that the kernel keeps the rest.
    static constexpr std::size_t kMaxPending = 256;
    static constexpr std::size_t kMaxPendingBytes = 262144;
    // What all senders of the tunnel may have waiting together, in bytes.
    static constexpr std::size_t kMaxKeptBytes = 1048576;
    static constexpr std::size_t kMaxGrantSize = 256;
    static constexpr uint64_t kMinDatagramPort = 64;
    static constexpr std::size_t kCborDepth = 4;
    static constexpr const char* kModule = "tunnel";
    static constexpr const char* kServicesPath = "/experimental/udp-tunnels/services/";
    static constexpr int32_t kCbor = 60;

    struct Flow {
        enum State : uint32_t { CREATING = 0, OPEN = 1, CLOSED = 2 };

        explicit Flow(boost::asio::io_context& io) : timer(io) {}

        Endpoint source{boost::asio::ip::address_v4::any(), 0};
        uint32_t state = CREATING;
        uint64_t datagramPort = 0;
        uint64_t peerMaxDatagramSize = 0;
        uint64_t idleTimeoutMs = 0;
        int64_t lastActivity = 0;
        int64_t requestedAt = 0;
        SteadyTime timerDeadline{};
        boost::asio::steady_timer timer;
        UdpTunnelReassembler reassembler{kMaxLocalDatagram};
        // The sender's datagrams that wait, in arrival order: for the grant
        // while CREATING, for a send slot while OPEN.
        std::deque<std::vector<uint8_t>> pending;
        std::size_t pendingBytes = 0;
        // In the tunnel's round of flows whose datagrams wait for a slot.
        bool queued = false;
        std::weak_ptr<coap::CoapRequest> request;
        std::shared_ptr<UdpTunnelSender> sender;
        bool deleteWhenGranted = false;
    };

    UdpTunnelImpl(boost::asio::io_context& io, std::weak_ptr<Tunnelling> tunnelling,
                  std::weak_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger);
    ~UdpTunnelImpl();
    UdpTunnelImpl(const UdpTunnelImpl&) = delete;
    UdpTunnelImpl& operator=(const UdpTunnelImpl&) = delete;

    void asyncOpen(const std::string& serviceId, uint16_t localPort, Completion completion);
    void asyncClose(Completion completion);
    void stop();
    boost::system::error_code getLocalPort(uint16_t* port) const;
    boost::system::error_code setFragmentThreshold(uint64_t threshold);

    // When a reassembly that runs out at expiry (tunnel milliseconds) is due,
    // seen from the steady time now and its tunnel time nowMs.
    static SteadyTime reassemblyDeadline(SteadyTime now, int32_t nowMs, int32_t expiry);
    static std::string endpointToString(const Endpoint& endpoint);

    std::size_t flowCount() const { return flows_.size(); }
    const UdpTunnelDrops::Tally& drops() const { return drops_; }

private:
    // The tunnel's wrapping millisecond clock, counted from its creation.
    int32_t elapsedMs(SteadyTime t) const;
    int32_t nowMs() const { return elapsedMs(std::chrono::steady_clock::now()); }
    void post(Completion completion, boost::system::error_code ec);

    // Service look-up and the local socket.
    void handleServiceResponse(const Completion& completion, const boost::system::error_code& ec,
                               const coap::CoapResponse& response);
    boost::system::error_code openSocket();
    void startReceive();
    void receiveBatch();

    // Flows.
    void handleLocalDatagram(const Endpoint& source, std::span<const uint8_t> datagram);
    void createFlow(const Endpoint& source, std::span<const uint8_t> datagram);
    bool replaceOwnFlow();
    void flowCreated(const std::shared_ptr<Flow>& flow, const boost::system::error_code& ec,
                     const coap::CoapResponse& response);
    void deleteUnusedGrant(const boost::system::error_code& ec, const coap::CoapResponse& response);
    void deleteFlow(uint64_t datagramPort);
    void deleteFlowsOnDevice();
    void handleDatagram(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> payload);
    void deliverToSource(const Flow& flow, std::span<const uint8_t> datagram);
    // False when the connection has no room for it now (nothing was taken).
    bool sendToDevice(const std::shared_ptr<Flow>& flow, std::span<const uint8_t> datagram);
    void closeFlow(const std::shared_ptr<Flow>& flow, const std::string& reason);
    void expireFlow(const std::shared_ptr<Flow>& flow);
    void pruneFlows();
    void startFlowTimer(const std::shared_ptr<Flow>& flow);
    void handleFlowTimer(const std::shared_ptr<Flow>& flow);
    static bool idleExpired(const Flow& flow, int64_t idleNow);

    // What waits (udp_tunnel_backlog.cpp). A datagram of an open flow that
    // finds no send slot, or finds its flow's datagrams waiting, is always
    // kept, and the local socket is not read while roomToRead is false.
    void keep(Flow& flow, std::span<const uint8_t> datagram);
    // For a flow being made: true when kept, false when its room is used up
    // (the datagram is not kept).
    bool keepWhileCreating(Flow& flow, std::span<const uint8_t> datagram);
    // Takes the flow's waiting datagrams away; how many there were.
    std::size_t dropKept(Flow& flow);
    // A flow just opened, or one whose datagrams found no slot: in the round.
    void queueFlow(const std::shared_ptr<Flow>& flow);
    // Sends what waits while slots are free, one datagram of each flow in turn.
    void drainBacklog();
    void waitForSendSlot();
    bool roomToRead() const;
    void pauseReading();
    void resumeReading();

    // What the user hears of, at most once a second each: refused flows and
    // datagrams too large at warn level, this tunnel's drop counts at info
    // level.
    void warnRefusedFlow(const Flow& flow, uint16_t status);
    void warnTooLarge(const Flow& flow, std::size_t size);
    // Counts n datagrams dropped for the reason, and logs the counts when due
    // (or once they are, for drops within a second of the last line).
    void drop(UdpTunnelDrops::Reason reason, uint64_t n = 1);
    void logDrops();
    struct Notice {
        SteadyTime last{};
        uint64_t suppressed = 0;
        // True when it may be told now; otherwise counts it.
        bool due(SteadyTime now);
    };

    boost::asio::io_context& io_;
    std::weak_ptr<Tunnelling> tunnelling_;
    std::weak_ptr<connection::Connection> connection_;
    std::shared_ptr<log::Logger> logger_;
    std::string serviceId_;
    uint16_t localPort_ = 0;
    uint64_t fragmentThreshold_ = UdpTunnelSender::DEFAULT_FRAGMENT_THRESHOLD;
    bool stopped_ = false;
    bool openRequested_ = false;
    bool opening_ = false;
    bool opened_ = false;
    std::unique_ptr<boost::asio::ip::udp::socket> socket_;
    std::weak_ptr<coap::CoapRequest> serviceRequest_;
    util::UdpBatchReceiver receiver_{kReadBufferSize};
    // Datagrams for the local senders: the first of a burst at once, the
    // rest copied and sent together (util/udp_send_queue.hpp).
    std::unique_ptr<util::UdpSendQueue> localQueue_;
    // The open flows whose datagrams wait for a send slot, each once, in
    // the order they get their next turn.
    std::deque<std::shared_ptr<Flow>> queuedFlows_;
    // The bytes that wait in all flows together.
    std::size_t keptBytes_ = 0;
    bool readPaused_ = false;
    bool slotWaited_ = false;
    Notice refusedFlows_;
    Notice tooLarge_;
    Notice dropNotice_;
    UdpTunnelDrops::Tally drops_;
    // The total of the drop counts when they were last logged.
    uint64_t dropsLogged_ = 0;
    // Set while drops that came too soon after the last line wait for the
    // rest of the second, so that the last drops of a burst are told too.
    std::unique_ptr<boost::asio::steady_timer> dropsLater_;
    bool dropsLaterArmed_ = false;
    std::map<Endpoint, std::shared_ptr<Flow>> flows_;
    SteadyTime createdAt_;
    util::ObjectTracker tracker_;
};

} // namespace velto::tunnel
