#pragma once
// The four CoAP resources of the UDP tunnel module, registered with its first
// service:
//   GET    experimental/udp-tunnels/services              list (asks UdpTunnel:ListServices)
//   GET    experimental/udp-tunnels/services/{id}         describe (asks UdpTunnel:GetService)
//   POST   experimental/udp-tunnels/services/{id}/flows   create a flow (asks UdpTunnel:Connect)
//   DELETE experimental/udp-tunnels/flows/{port}          end the caller's own flow

#include <platform/vc_error.h>

struct vm_udp_tunnels;

vc_error vm_udp_tunnel_resources_register(struct vm_udp_tunnels* module);
void vm_udp_tunnel_resources_free(struct vm_udp_tunnels* module);
