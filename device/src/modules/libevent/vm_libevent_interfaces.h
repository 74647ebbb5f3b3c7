#pragma once
// The interfaces of the LAN the device is on, for when no route names one: a
// network without a gateway (a lab, a factory network, a cable between a
// laptop and the device) has only the routes of its links, so a route lookup
// toward the internet or the mDNS group finds no interface at all.

#include <platform/vp_types.h>

#include <stdbool.h>
#include <stddef.h>

struct vm_libevent_interface {
    unsigned index;
    bool multicast;  // the interface can send and receive multicast
    struct vp_ip_address address;
};

// The interfaces that are up and not loopback, each once, with its first
// address of the family (AF_INET or AF_INET6; IPv6 link-local addresses do
// not count), in the system's order. Fills at most `capacity` entries and
// returns how many.
size_t vm_libevent_lan_interfaces(int family, struct vm_libevent_interface* out, size_t capacity);
