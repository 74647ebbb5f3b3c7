/*
 * Forwards a tunnel handle's calls to a shared implementation, which pending operations can keep
 * alive after the handle is gone. Both stop() and destruction stop that implementation, but only
 * stop() takes the handle out of the registry.
 */
#include "tcp_tunnel.hpp"

#include "tcp_tunnel_impl/tcp_tunnel_impl.hpp"
#include "tunnelling.hpp"

namespace velto::tunnel {

TcpTunnel::TcpTunnel(boost::asio::any_io_executor executor, std::shared_ptr<Tunnelling> registry,
                     std::shared_ptr<connection::Connection> connection, std::shared_ptr<log::Logger> logger)
    : registry_(registry),
      impl_(std::make_shared<TcpTunnelImpl>(std::move(executor), std::move(connection), std::move(logger)))
{
}

TcpTunnel::~TcpTunnel()
{
    // No registry removal here: shared_from_this() throws once the last owner is gone.
    impl_->stop();
}

boost::system::error_code TcpTunnel::setLocalPort(uint16_t port)
{
    return impl_->setLocalPort(port);
}

boost::system::error_code TcpTunnel::setServiceId(const std::string& serviceId)
{
    return impl_->setServiceId(serviceId);
}

void TcpTunnel::asyncOpen(Callback callback)
{
    impl_->asyncOpen(std::move(callback));
}

void TcpTunnel::asyncClose(Callback callback)
{
    impl_->asyncClose(std::move(callback));
}

boost::system::error_code TcpTunnel::getLocalPort(uint16_t* port)
{
    return impl_->getLocalPort(port);
}

void TcpTunnel::stop()
{
    impl_->stop();
    // Held weakly, so the registry may already be destroyed, which leaves nothing to remove.
    if (auto registry = registry_.lock()) {
        registry->removeTcpTunnel(shared_from_this());
    }
}

} // namespace velto::tunnel
