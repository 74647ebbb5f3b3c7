#pragma once
// The NAT analysis over the client core's sockets and timers: requests on the
// primary socket go through a StunConnection (the context's shared socket),
// those of the secondary tests on a UDP socket of the client's own.

#include <util/logger.hpp>

#include <stun/velto_stun_client.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velto::stun {

// How the client sends on the primary socket; the handler runs once, when the send has ended.
class StunConnection {
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;
    virtual ~StunConnection() = default;
    virtual void send(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
                      SendHandler handler) = 0;
};

class StunClientImpl;

class StunClient {
public:
    // The result points into the analysis and is valid during the call; null on failure.
    using Completion = std::function<void(const boost::system::error_code&, const velto_stun_result*)>;

    StunClient(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<StunConnection> connection);
    ~StunClient();
    StunClient(const StunClient&) = delete;
    StunClient& operator=(const StunClient&) = delete;

    // Mapping, filtering and the defect-router test.
    void asyncAnalyze(const std::string& host, uint16_t port, Completion completion);
    // Only the outside endpoint of the primary socket.
    void asyncAnalyzeSimple(const std::string& host, uint16_t port, Completion completion);
    // A STUN datagram received on the primary socket.
    void handlePacket(std::span<const uint8_t> packet);
    void stop();

private:
    std::shared_ptr<StunClientImpl> impl_;
};

// An analysis endpoint as a UDP endpoint; an unknown type gives 0.0.0.0:0.
boost::asio::ip::udp::endpoint toUdpEndpoint(const velto_stun_endpoint& ep);

} // namespace velto::stun
