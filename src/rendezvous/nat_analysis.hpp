#pragma once
// The client context's NAT test over its shared UDP socket: one analysis at a
// time, whose result goes to every request that waits for it.

#include "p2p_socket.hpp"

#include <stun_cpp/stun_client.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velto::rendezvous {

// 1 independent, 2 address-dependent, 3 port-dependent.
using NatType = uint8_t;

struct StunResult {
    std::optional<NatType> mapping;
    std::optional<NatType> filtering;
    // Present only when the analysis ran its defect-router test.
    std::optional<bool> defectFirewall;
    // The client's outside endpoint; empty on failure.
    std::vector<boost::asio::ip::udp::endpoint> endpoints;
};

using StunTestCallback = std::function<void(const boost::system::error_code&, const StunResult&)>;

// One waiting request; its callback runs at most once.
struct StunTestOperation {
    StunTestCallback callback;
};

class StunTest : public stun::StunConnection, public std::enable_shared_from_this<StunTest> {
public:
    static std::shared_ptr<StunTest> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                            std::shared_ptr<PacketSender> socket);
    StunTest(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, std::shared_ptr<PacketSender> socket);

    // Joins the running analysis, whatever server it names, or starts one.
    // The callback is always posted, never run inside this call.
    std::shared_ptr<StunTestOperation> asyncStunTest(const std::string& host, uint16_t port,
                                                     StunTestCallback callback);
    // The callback gets "Operation canceled"; the analysis goes on for the others.
    void cancelOperation(const std::shared_ptr<StunTestOperation>& operation);
    void handlePacket(std::span<const uint8_t> packet);
    void stop();

    void send(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
              SendHandler handler) override;

private:
    void start();
    void handleResult(const boost::system::error_code& ec, const velto_stun_result* result);

    boost::asio::io_context& io_;
    bool running_ = false;
    std::set<std::shared_ptr<StunTestOperation>> operations_;
    std::weak_ptr<PacketSender> socket_;
    std::shared_ptr<stun::StunClient> client_;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
};

// A NAT type of the analysis, or nothing when it was not determined.
std::optional<NatType> natTypeOf(uint32_t value);

} // namespace velto::rendezvous
