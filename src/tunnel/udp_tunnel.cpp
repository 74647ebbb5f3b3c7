/*
 * Passes each call on to the shared implementation object and adds only the bookkeeping of the
 * registry. The registry owns the handle while the handle refers back weakly, so the two form no
 * ownership cycle.
 */
#include "udp_tunnel.hpp"

#include "tunnelling.hpp"
#include "udp_tunnel_impl/udp_tunnel_impl.hpp"

namespace velto::tunnel {

UdpTunnel::UdpTunnel(boost::asio::io_context& io, std::shared_ptr<Tunnelling> tunnelling,
                     std::shared_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger)
    : tunnelling_(tunnelling),
      impl_(std::make_shared<UdpTunnelImpl>(io, tunnelling, connection, std::move(logger)))
{
}

UdpTunnel::~UdpTunnel()
{
    // Stops the implementation directly: during destruction shared_from_this() would throw, so the
    // handle's own stop() cannot be used here.
    impl_->stop();
}

void UdpTunnel::asyncOpen(const std::string& serviceId, uint16_t localPort, Completion completion)
{
    impl_->asyncOpen(serviceId, localPort, std::move(completion));
}

void UdpTunnel::asyncClose(Completion completion)
{
    impl_->asyncClose(std::move(completion));
}

boost::system::error_code UdpTunnel::getLocalPort(uint16_t* port)
{
    return impl_->getLocalPort(port);
}

boost::system::error_code UdpTunnel::setFragmentThreshold(uint64_t bytes)
{
    return impl_->setFragmentThreshold(bytes);
}

void UdpTunnel::stop()
{
    impl_->stop();
    if (auto tunnelling = tunnelling_.lock()) {
        tunnelling->removeUdpTunnel(shared_from_this());
    }
}

} // namespace velto::tunnel
