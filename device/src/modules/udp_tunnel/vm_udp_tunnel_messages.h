#pragma once
// CBOR bodies of the UDP tunnel resources (content format 60, maps and arrays
// of indefinite length). Each encoder writes into the buffer when there is
// one and returns the size the message needs, so a first call without a
// buffer measures it; a buffer that is too small gets nothing past its end.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vm_udp_tunnels;
struct vm_udp_tunnel_service;

// ["id", ...] in list order.
size_t vm_udp_tunnel_encode_service_list(struct vm_udp_tunnels* module, uint8_t* buffer, size_t capacity);
// {"Id", "Type", "Host", "Port", "Metadata": {...}}
size_t vm_udp_tunnel_encode_service(struct vm_udp_tunnel_service* service, uint8_t* buffer, size_t capacity);
// {"DatagramPort", "MaxDatagramSize", "IdleTimeout"}
size_t vm_udp_tunnel_encode_flow_answer(uint64_t port, uint64_t maxDatagramSize, uint64_t idleTimeoutSeconds,
                                        uint8_t* buffer, size_t capacity);

// {"MaxDatagramSize": n, ...}: at most 128 bytes, one map filling the body,
// containers nested at most four deep, n unsigned and at most 0xFFFFFFFF;
// the size is n capped at 65507.
bool vm_udp_tunnel_decode_flow_request(const uint8_t* payload, size_t length, uint32_t* requestedSize);

