#pragma once

#include <context/dispatchers.hpp>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>
#include <util/udp_batch_receiver.hpp>
#include <util/udp_send_queue.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <span>

namespace velto::rendezvous {

class PacketSender {
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;
    virtual ~PacketSender() = default;
    // The caller keeps the bytes valid until the handler runs.
    virtual void asyncSendPacket(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& ep,
                                 SendHandler handler) = 0;
};

// The client context's dual-stack UDP socket: direct-candidate pings, peer-to-peer
// traffic and STUN share it.
class P2pSocket : public PacketSender, public std::enable_shared_from_this<P2pSocket> {
public:
    // Ready datagrams are handled as one batch per wakeup, so that what reaches
    // a stream together is acknowledged together; the bound lets other work on
    // the core thread go on while datagrams keep coming.
    static constexpr std::size_t RECEIVE_BATCH = 32;
    // Asked of the kernel; it grants at most its net.core.rmem_max.
    static constexpr int kReceiveBufferSize = 1048576;
    // The longest datagram handed on; a longer one is cut to it.
    static constexpr std::size_t MAX_DATAGRAM = 1500;

    static std::shared_ptr<P2pSocket> create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             context::PacketDispatcher* packetDispatcher,
                                             context::StunPacketDispatcher* stunDispatcher);

    P2pSocket(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
              context::PacketDispatcher* packetDispatcher, context::StunPacketDispatcher* stunDispatcher);

    // Queued, and sent with the other datagrams of this turn of the core
    // thread once the turn's handlers have run.
    void asyncSendPacket(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& ep,
                         SendHandler handler) override;
    uint16_t getLocalPort();
    boost::system::error_code setAndroidWifiNetworkHandle(uint64_t networkHandle);
    void stop();

private:
    void open();
    void startRecv();
    // Reads and dispatches what is ready, up to the batch bound.
    void receiveBatch();
    void dispatch(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& from);


    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    context::PacketDispatcher* packetDispatcher_;
    context::StunPacketDispatcher* stunDispatcher_;
    util::UdpBatchReceiver receiver_{MAX_DATAGRAM};
    util::UdpSendQueue sendQueue_{socket_};
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace velto::rendezvous

namespace velto::util {
// Binding a socket to a particular network is not offered on this platform.
boost::system::error_code bindSocketToNetwork(const std::shared_ptr<log::Logger>& logger, uint64_t networkHandle,
                                              boost::asio::ip::udp::socket& socket);
} // namespace velto::util
