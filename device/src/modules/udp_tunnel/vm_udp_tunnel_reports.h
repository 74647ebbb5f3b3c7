#pragma once
// What the UDP tunnel module tells in the log about datagrams it could not
// carry, each line at most once a second so that a flood costs a line, not
// a line per datagram.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vm_udp_tunnels;

// After a drop: logs at info level, at most once a second, how many
// datagrams the device has dropped and why (util/vu_drops.h). Drops within
// the second after a line are told when it is up.
void vm_udp_tunnel_report_drops(struct vm_udp_tunnels* module);
// The last count, when it changed, whatever the time; ends the wait for the
// next line (the module's end).
void vm_udp_tunnel_report_drops_now(struct vm_udp_tunnels* module);
// A service answered with more than the flow carries: a warning, at most
// once a second, naming the service, the size and what limits it (the
// device's setting, which the operator can raise, or the client's request).
void vm_udp_tunnel_warn_too_large(struct vm_udp_tunnels* module, const char* serviceId, size_t size,
                                  uint32_t largest, bool deviceLimit);
