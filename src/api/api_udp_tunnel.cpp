/*
 * Supplies what is particular to UDP in the tunnel template, together with its C entry points.
 * Most of these only turn the handle into an object and forward to ApiTunnel, which logs and
 * switches threads. The fragment threshold exists for UDP alone, so its call does its own logging
 * and reaches the core tunnel through onTunnel.
 */
#include "api_tunnel.hpp"

#include "api_call_logger.hpp"
#include "api_future.hpp"

#include <connection/connection.hpp>
#include <tunnel/udp_tunnel.hpp>

namespace velto::api {

std::shared_ptr<tunnel::UdpTunnel> UdpTunnelKind::make(connection::Connection& connection)
{
    // An empty result makes init fail, which ends as a null handle for the C caller.
    return connection.createUdpTunnel();
}

void UdpTunnelKind::open(tunnel::UdpTunnel& tunnel, const std::string& service, uint16_t localPort,
                         TunnelCompletion completion)
{
    // Unlike the TCP tunnel, this one takes service and port with the open itself, so nothing has
    // to be set beforehand.
    tunnel.asyncOpen(service, localPort, std::move(completion));
}

} // namespace velto::api

using velto::api::ApiFuture;
using velto::api::ApiUdpTunnel;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientUdpTunnel* velto_client_udp_tunnel_new(VeltoClientConnection* connection)
{
    return ApiUdpTunnel::apiNew(connection);
}

VeltoClientError velto_client_udp_tunnel_set_fragment_threshold(VeltoClientUdpTunnel* tunnel, uint64_t bytes)
{
    ApiUdpTunnel* t = ApiUdpTunnel::fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(
        t->getContext(), "velto_client_udp_tunnel_set_fragment_threshold",
        {ApiArgument::pointer("tunnel", tunnel), ApiArgument::unsignedNumber("bytes", bytes)});
    // The step runs on the core thread while this call waits for its status, so the caller learns
    // at once whether the value was accepted. If the tunnel has already been released, the step is
    // skipped and the status says invalid state.
    VeltoClientError status =
        t->onTunnel([bytes](velto::tunnel::UdpTunnel& u) { return u.setFragmentThreshold(bytes); });
    log->logEndedWithStatus(status);
    return status;
}

void velto_client_udp_tunnel_open(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future, const char* service,
                                  uint16_t localPort)
{
    // A missing id is the empty id, which the open refuses.
    ApiUdpTunnel::fromHandle(tunnel)->open(ApiFuture::refFromHandle(future), service ? service : "", localPort);
}

void velto_client_udp_tunnel_close(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future)
{
    ApiUdpTunnel::fromHandle(tunnel)->close(ApiFuture::refFromHandle(future));
}

VeltoClientError velto_client_udp_tunnel_get_local_port(VeltoClientUdpTunnel* tunnel, uint16_t* localPort)
{
    return ApiUdpTunnel::fromHandle(tunnel)->getLocalPort(localPort);
}

void velto_client_udp_tunnel_stop(VeltoClientUdpTunnel* tunnel)
{
    ApiUdpTunnel::apiStop(tunnel);
}

void velto_client_udp_tunnel_free(VeltoClientUdpTunnel* tunnel)
{
    // Stops the tunnel as well, so a separate stop call beforehand is not required. The handle
    // must not be used after this.
    ApiUdpTunnel::apiFree(tunnel);
}

} // extern "C"
