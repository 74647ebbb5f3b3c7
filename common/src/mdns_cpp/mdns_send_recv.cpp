/*
 * Multicasts queries and keeps a receive loop running for each address family that could be
 * opened. A query goes from the outer object to both clients, and each has its socket send it on
 * the interfaces; a packet goes the other way, from the socket into the client's own buffer and on
 * to the handler. A receive is started only at creation and from the previous receive's callback,
 * so one buffer per client is enough.
 */
#include "mdns_send_recv.hpp"

#include "mdns_message.hpp"

namespace velto::mdns {

namespace {
const char* kModule = "mdns";
}

MdnsClient::MdnsClient(std::shared_ptr<log::Logger> logger, std::weak_ptr<MdnsPacketHandler> handler,
                       std::shared_ptr<MdnsSocket> socket)
    : logger_(std::move(logger)), handler_(std::move(handler)), socket_(std::move(socket))
{
}

std::shared_ptr<MdnsClient> MdnsClient::create(std::shared_ptr<log::Logger> logger,
                                               std::weak_ptr<MdnsPacketHandler> handler,
                                               std::shared_ptr<MdnsSocket> socket)
{
    auto client = std::make_shared<MdnsClient>(std::move(logger), std::move(handler), std::move(socket));
    // This cannot move into the constructor: shared_from_this() works only once a shared_ptr owns
    // the client.
    client->startRecv();
    return client;
}

void MdnsClient::sendQuery(const std::string& serviceName)
{
    // The send goes on after this method returns, one interface after another. The otherwise empty
    // callback holds the buffer until the last of them is done.
    auto buffer = std::make_shared<std::array<uint8_t, 1500>>();
    buffer->fill(0);
    size_t length = writePtrQuery(serviceName, *buffer);
    if (length == 0) {
        return;
    }
    socket_->asyncSendMulticastAllInterfaces(std::span<const uint8_t>(buffer->data(), length), [buffer]() {});
}

void MdnsClient::startRecv()
{
    if (stopped_) {
        return;
    }
    // The callback owns the client, so the client lives as long as a receive is pending; only
    // stopped_ ends the chain.
    auto self = shared_from_this();
    socket_->asyncRecv(recvBuffer_, recvInterface_, recvEndpoint_,
                       [self](const boost::system::error_code& ec, uint64_t count) {
                           // A failed receive, such as an oversized datagram, is skipped and the
                           // loop goes on. If the handler is gone, packets are dropped.
                           if (!ec) {
                               if (auto handler = self->handler_.lock()) {
                                   handler->handleMdnsPacket(
                                       std::span<const uint8_t>(self->recvBuffer_.data(), count),
                                       self->recvInterface_);
                               }
                           }
                           // This overwrites the buffer, so the handler may use its span only
                           // during the call.
                           self->startRecv();
                       });
}

MdnsSendRecv::~MdnsSendRecv()
{
    clientV6_.reset();
    clientV4_.reset();
    socketV6_.reset();
    socketV4_.reset();
}

std::shared_ptr<MdnsSendRecv> MdnsSendRecv::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                                   std::weak_ptr<MdnsPacketHandler> handler)
{
    auto sendRecv = std::make_shared<MdnsSendRecv>();
    sendRecv->start(io, logger, handler);
    return sendRecv;
}

void MdnsSendRecv::start(boost::asio::io_context& io, const std::shared_ptr<log::Logger>& logger,
                         const std::weak_ptr<MdnsPacketHandler>& handler)
{
    // Each family is set up on its own. If both fail, the object is still returned and its calls
    // do nothing.
    socketV4_ = MdnsSocket::create(io, logger, 0);
    if (socketV4_) {
        clientV4_ = MdnsClient::create(logger, handler, socketV4_);
    } else {
        VELTO_LOG_WARN(logger, kModule, "Could not open the IPv4 mDNS socket, IPv4 discovery is off");
    }
    socketV6_ = MdnsSocket::create(io, logger, 1);
    if (socketV6_) {
        clientV6_ = MdnsClient::create(logger, handler, socketV6_);
    } else {
        VELTO_LOG_WARN(logger, kModule, "Could not open the IPv6 mDNS socket, IPv6 discovery is off");
    }
}

void MdnsSendRecv::sendQuery(const std::string& serviceName)
{
    if (clientV4_) {
        clientV4_->sendQuery(serviceName);
    }
    if (clientV6_) {
        clientV6_->sendQuery(serviceName);
    }
}

void MdnsSendRecv::stop()
{
    // The flags are set before the sockets are closed, because the cancelled receive's callback
    // would otherwise start the next receive.
    if (clientV4_) {
        clientV4_->stop();
    }
    if (clientV6_) {
        clientV6_->stop();
    }
    if (socketV4_) {
        socketV4_->close();
    }
    if (socketV6_) {
        socketV6_->close();
    }
}

void MdnsSendRecv::setAndroidWifiNetworkHandle(uint64_t networkHandle)
{
    if (socketV4_) {
        socketV4_->setAndroidWifiNetworkHandle(networkHandle);
    }
    if (socketV6_) {
        socketV6_->setAndroidWifiNetworkHandle(networkHandle);
    }
}

} // namespace velto::mdns
