/*
 * Supplies what is particular to TCP in the tunnel template: how a connection makes the core
 * tunnel and how it is opened. The C entry points below turn handles into objects and leave
 * logging and threading to ApiTunnel. The one exception is a null service, which is answered here.
 */
#include "api_tunnel.hpp"

#include "api_future.hpp"

#include <connection/connection.hpp>
#include <tunnel/tcp_tunnel.hpp>
#include <util/common_error.hpp>

namespace velto::api {

std::shared_ptr<tunnel::TcpTunnel> TcpTunnelKind::make(connection::Connection& connection)
{
    return connection.createTcpTunnel();
}

void TcpTunnelKind::open(tunnel::TcpTunnel& tunnel, const std::string& service, uint16_t localPort,
                         TunnelCompletion completion)
{
    // The TCP tunnel's asyncOpen takes only a completion, so port and service have to be set on
    // the tunnel before it.
    tunnel.setLocalPort(localPort);
    tunnel.setServiceId(service);
    tunnel.asyncOpen(std::move(completion));
}

} // namespace velto::api

using velto::api::ApiFuture;
using velto::api::ApiTcpTunnel;

extern "C" {

VeltoClientTcpTunnel* velto_client_tcp_tunnel_new(VeltoClientConnection* connection)
{
    return ApiTcpTunnel::apiNew(connection);
}

void velto_client_tcp_tunnel_open(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future, const char* service,
                                  uint16_t localPort)
{
    auto f = ApiFuture::refFromHandle(future);
    // A std::string can't be built from a null pointer, so this is caught before the conversion in
    // the open call. The error arrives through the future, like other open failures, and the
    // tunnel is left untouched.
    if (service == nullptr) {
        f->reset();
        f->resolve(velto::CommonError::invalid_argument);
        return;
    }
    ApiTcpTunnel::fromHandle(tunnel)->open(std::move(f), service, localPort);
}

void velto_client_tcp_tunnel_close(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future)
{
    ApiTcpTunnel::fromHandle(tunnel)->close(ApiFuture::refFromHandle(future));
}

VeltoClientError velto_client_tcp_tunnel_get_local_port(VeltoClientTcpTunnel* tunnel, uint16_t* localPort)
{
    return ApiTcpTunnel::fromHandle(tunnel)->getLocalPort(localPort);
}

void velto_client_tcp_tunnel_stop(VeltoClientTcpTunnel* tunnel)
{
    ApiTcpTunnel::apiStop(tunnel);
}

void velto_client_tcp_tunnel_free(VeltoClientTcpTunnel* tunnel)
{
    ApiTcpTunnel::apiFree(tunnel);
}

} // extern "C"
