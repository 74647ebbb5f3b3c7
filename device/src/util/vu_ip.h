#pragma once
// IPv4 parsing, IP address text and IPv4-mapped IPv6 conversion.

#include <platform/vp_types.h>

#include <stdbool.h>

// Exactly a.b.c.d with 1 to 3 digits per part, each at most 255.
bool vu_ipv4_parse(const char* text, struct vp_ip_address* out);
// Text of the address in a per-thread buffer overwritten by the next call; IPv6
// is written in full (eight groups of four hex digits).
const char* vu_ip_to_string(const struct vp_ip_address* address);
bool vu_ip_is_v4_mapped(const struct vp_ip_address* address);
void vu_ip_convert_v4_to_v4_mapped(const struct vp_ip_address* address, struct vp_ip_address* out);
void vu_ip_convert_v4_mapped_to_v4(const struct vp_ip_address* address, struct vp_ip_address* out);
