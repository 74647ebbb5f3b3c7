/*
 * Receives UDP datagrams in batches on one socket and sorts them by first byte between the packet
 * and the STUN dispatcher. create() opens the socket, after which startRecv() waits for readiness
 * and receiveBatch() reads, then either waits again or posts itself. Sends take a separate path
 * through the send queue. The pending wait or posted batch holds a shared_ptr to the object, so
 * stop() must be called to end the loop and release it.
 */
#include "p2p_socket.hpp"

#include "p2p_channel.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

namespace velto::rendezvous {

namespace {
constexpr const char* kModule = "p2p_socket";
}

std::shared_ptr<P2pSocket> P2pSocket::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             context::PacketDispatcher* packetDispatcher,
                                             context::StunPacketDispatcher* stunDispatcher)
{
    auto socket = std::make_shared<P2pSocket>(io, std::move(logger), packetDispatcher, stunDispatcher);
    // Cannot move into the constructor: open() reaches startRecv(), which calls
    // shared_from_this(), and that throws until a shared_ptr owns the object. A failed open is
    // only logged, so the caller still gets a socket, whose getLocalPort() then returns 0.
    socket->open();
    return socket;
}

P2pSocket::P2pSocket(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                     context::PacketDispatcher* packetDispatcher, context::StunPacketDispatcher* stunDispatcher)
    : io_(io),
      socket_(io),
      packetDispatcher_(packetDispatcher),
      stunDispatcher_(stunDispatcher),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::rendezvous::P2pSocket")
{
}

void P2pSocket::open()
{
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::udp::v6(), ec);
    if (ec) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not open the UDP socket for direct connections: {}", ec.message());
        return;
    }
    // Must come before bind(), because the option is fixed once the socket is bound. On failure
    // the socket goes on with IPv6 alone.
    socket_.set_option(boost::asio::ip::v6_only(false), ec);
    if (ec) {
        VELTO_LOG_WARN(logger_, kModule, "Could not enable IPv4 on the UDP socket for direct connections: {}",
                       ec.message());
    }
    // Port 0 lets the system pick a free port; getLocalPort() reads back which one it chose.
    socket_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0), ec);
    if (ec) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not bind the UDP socket for direct connections: {}", ec.message());
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    // Batches are read until the socket would block.
    socket_.non_blocking(true, ec);
    if (ec) {
        VELTO_LOG_WARN(logger_, kModule, "Could not make the UDP socket for direct connections non-blocking: {}",
                       ec.message());
    }
    // Room for a burst from the device while this side is busy: 128 datagrams
    // of 1200 bytes take about 300 KB, more than the system's default.
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferSize), ec);
    if (ec) {
        VELTO_LOG_TRACE(logger_, kModule, "Could not set the receive buffer of the UDP socket: {}", ec.message());
    }
    util::UdpBatchReceiver::enableGro(socket_.native_handle());
    startRecv();
}

void P2pSocket::asyncSendPacket(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& ep,
                                SendHandler handler)
{
    // An IPv6 socket reaches an IPv4 peer only through the address's v4-mapped form, so the
    // endpoint is converted first.
    sendQueue_.send(packet, util::toV4MappedEndpoint(ep), std::move(handler), shared_from_this());
}

uint16_t P2pSocket::getLocalPort()
{
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) {
        return 0;
    }
    return ep.port();
}

boost::system::error_code P2pSocket::setAndroidWifiNetworkHandle(uint64_t networkHandle)
{
    return util::bindSocketToNetwork(logger_, networkHandle, socket_);
}

void P2pSocket::stop()
{
    // Set before the flush and the close, so that a stop() called from a dispatcher makes
    // receiveBatch() drop the rest of its batch.
    stopped_ = true;
    // What this turn queued still leaves.
    sendQueue_.flushBeforeClose();
    boost::system::error_code ignored;
    // Closing aborts the pending wait, whose handler then returns without waiting again and gives
    // up its reference.
    socket_.close(ignored);
}

void P2pSocket::startRecv()
{
    if (stopped_ || !socket_.is_open()) {
        return;
    }
    // Waits for readiness rather than receiving at once: after a batch that
    // emptied the socket, a speculative read would only fail again.
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (ec == boost::asio::error::operation_aborted ||
                               ec == boost::asio::error::bad_descriptor || self->stopped_) {
                               return;
                           }
                           // Other errors do not end reception: the wait is simply started again.
                           if (ec) {
                               VELTO_LOG_TRACE(self->logger_, kModule, "UDP receive error: {}", ec.message());
                               self->startRecv();
                               return;
                           }
                           self->receiveBatch();
                       });
}

void P2pSocket::receiveBatch()
{
    std::size_t messages = 0;
    while (messages < RECEIVE_BATCH) {
        if (stopped_ || !socket_.is_open()) {
            return;
        }
        boost::system::error_code ec;
        const std::size_t wanted = RECEIVE_BATCH - messages;
        const std::size_t n = receiver_.read(socket_.native_handle(), wanted, ec,
                                             [this](const util::UdpBatchReceiver::Datagram& datagram) {
                                                 // Checked for each datagram, since the handler of an
                                                 // earlier one in the same batch may have called
                                                 // stop().
                                                 if (!stopped_) {
                                                     dispatch(datagram.bytes, datagram.sender);
                                                 }
                                             });
        // A short read counts as drained. With a bound of 32, a read of 20 goes back to waiting,
        // while a read of 32 leaves the loop and posts another turn.
        if (ec == boost::asio::error::would_block || (!ec && n < wanted)) {
            // Drained: wait for the next readiness.
            startRecv();
            return;
        }
        if (ec) {
            VELTO_LOG_TRACE(logger_, kModule, "UDP receive error: {}", ec.message());
            // Leaves the loop for the posted turn below, so the read is tried again without
            // waiting for readiness.
            break;
        }
        messages += n;
    }
    // More may be waiting, with no new readiness to announce it: go on behind
    // the work queued meanwhile.
    boost::asio::post(io_, [self = shared_from_this()]() { self->receiveBatch(); });
}

void P2pSocket::dispatch(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& from)
{
    // Byte 15 is read below as the channel id, so 16 bytes is the least that can be handled; the
    // check also covers the empty datagram.
    if (packet.size() < 16) {
        return;
    }
    uint8_t first = packet[0];
    if (first == 0xF0 || first == 0xF1) {
        // Each packet gets a new channel aimed at its sender, so replies go back to where it came
        // from. Two packets from one endpoint therefore carry different channel objects.
        auto channel = std::make_shared<P2pChannel>(io_, shared_from_this(), from);
        channel->setChannelId(packet[15]);
        packetDispatcher_->handlePacket(channel, packet);
    } else if (first <= 3) {
        // STUN messages begin with a byte from 0 to 3, which cannot clash with 0xF0 or 0xF1. A
        // datagram with any other first byte is dropped.
        stunDispatcher_->handleStunPacket(packet);
    }
}

} // namespace velto::rendezvous

namespace velto::util {

// Returns not_implemented without touching the socket, so setAndroidWifiNetworkHandle() always
// reports that error here.
boost::system::error_code bindSocketToNetwork(const std::shared_ptr<log::Logger>&, uint64_t,
                                              boost::asio::ip::udp::socket&)
{
    return make_error_code(CommonError::not_implemented);
}

} // namespace velto::util
