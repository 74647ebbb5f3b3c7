/*
 * Forwards each call to a shared implementation. Pending timers and sends hold that implementation
 * too, so it can outlive this object; the destructor therefore stops it explicitly.
 */
#include "coap_client.hpp"

namespace velto::coap {

CoapClient::CoapClient(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<CoapConnection> connection)
    : impl_(std::make_shared<CoapClientImpl>(io, std::move(logger), std::move(connection)))
{
    // Kept out of the implementation's constructor because the callback registered here leads to
    // shared_from_this, which works only once make_shared has finished.
    impl_->init();
}

CoapClient::~CoapClient()
{
    impl_->stop();
}

std::shared_ptr<CoapRequest> CoapClient::createRequest(int method, const std::string& path)
{
    return impl_->createRequest(method, path);
}

void CoapClient::handlePacket(std::span<const uint8_t> packet)
{
    impl_->handlePacket(packet);
}

void CoapClient::setMaxResponseSize(uint64_t bytes)
{
    impl_->setMaxResponseSize(bytes);
}

void CoapClient::setAckTimeout(uint32_t milliseconds)
{
    impl_->setAckTimeout(milliseconds);
}

void CoapClient::stop()
{
    impl_->stop();
}

} // namespace velto::coap
