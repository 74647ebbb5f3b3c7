#pragma once
// The endpoint lists of the rendezvous resources: CBOR arrays of maps with
// "Ip" (4 or 16 bytes) and "Port".

#include <platform/vp_types.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vu_cbor_writer;

typedef void (*vc_endpoints_cbor_visitor)(const struct vp_udp_endpoint* ep, void* userData);

// Calls the visitor for every usable endpoint of the array, in order; false
// when the payload is not an array of such maps (endpoints visited before the
// fault stay visited). Elements whose "Ip" has another length, whose port is
// 0 or above 65535, or whose address cannot name one host are skipped.
bool vc_endpoints_cbor_parse(const uint8_t* payload, size_t length, vc_endpoints_cbor_visitor visitor,
                             void* userData);

// One endpoint as an indefinite-length map.
void vc_endpoints_cbor_write(struct vu_cbor_writer* writer, const struct vp_udp_endpoint* ep);

// A port, and an address that is neither unspecified, multicast nor the IPv4 broadcast address.
bool vc_endpoint_usable(const struct vp_udp_endpoint* ep);
