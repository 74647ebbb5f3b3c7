/*
 * Forwards the public calls to a shared implementation object, which pending asynchronous handlers
 * can keep alive after the client itself is gone. The full and simple analyses differ only in one
 * flag. An endpoint conversion for users of the result is here too.
 */
#include "stun_client.hpp"

#include "stun_client_impl.hpp"

namespace velto::stun {

StunClient::StunClient(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<StunConnection> connection)
    : impl_(std::make_shared<StunClientImpl>(io, std::move(logger), std::move(connection)))
{
}

StunClient::~StunClient()
{
    // Releasing the pointer alone would not end a running analysis, since its handlers own the
    // implementation as well.
    impl_->stop();
}

void StunClient::asyncAnalyze(const std::string& host, uint16_t port, Completion completion)
{
    impl_->asyncAnalyze(host, port, false, std::move(completion));
}

void StunClient::asyncAnalyzeSimple(const std::string& host, uint16_t port, Completion completion)
{
    impl_->asyncAnalyze(host, port, true, std::move(completion));
}

void StunClient::handlePacket(std::span<const uint8_t> packet)
{
    impl_->handlePacket(packet);
}

void StunClient::stop()
{
    impl_->stop();
}

boost::asio::ip::udp::endpoint toUdpEndpoint(const velto_stun_endpoint& ep)
{
    // IPv4 uses the first 4 bytes of the address field, IPv6 the first 16.
    if (ep.type == VELTO_STUN_ENDPOINT_IPV4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy_n(ep.address, b.size(), b.begin());
        return {boost::asio::ip::address_v4(b), ep.port};
    }
    if (ep.type == VELTO_STUN_ENDPOINT_IPV6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy_n(ep.address, b.size(), b.begin());
        return {boost::asio::ip::address_v6(b), ep.port};
    }
    return {boost::asio::ip::address_v4::any(), 0};
}

} // namespace velto::stun
