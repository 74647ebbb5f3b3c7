/*
 * Fills the two tables of C functions, one for TCP and one for UDP, through which the tunnel
 * template opens, closes, queries and frees its handle.
 */
#include "tunnel_impl.hpp"

namespace velto::client::detail {

const TunnelFunctions<VeltoClientTcpTunnel> kTcpTunnelFunctions{
    &velto_client_tcp_tunnel_open, &velto_client_tcp_tunnel_close, &velto_client_tcp_tunnel_get_local_port,
    &velto_client_tcp_tunnel_free};

const TunnelFunctions<VeltoClientUdpTunnel> kUdpTunnelFunctions{
    &velto_client_udp_tunnel_open, &velto_client_udp_tunnel_close, &velto_client_udp_tunnel_get_local_port,
    &velto_client_udp_tunnel_free};

} // namespace velto::client::detail
