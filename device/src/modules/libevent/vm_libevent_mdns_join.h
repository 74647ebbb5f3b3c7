#pragma once
// The IPv4 mDNS group on each interface, for an mDNS socket whose join on the
// default interface failed: on Linux that join needs a route that covers
// 224.0.0.251, which a LAN without a gateway does not have. Without such a
// route a multicast send has no way out either, so the socket is also told
// which interface its multicast leaves on.

// Joins 224.0.0.251 on every interface that is up, not loopback and can
// multicast, and sends the socket's multicast (announcements and answers) on
// the first one joined in the system's order, the order in which the device's
// own address is chosen there too (vm_libevent_local_ip). An interface it
// cannot join is logged as one where LAN discovery is off. Returns how many
// joined.
unsigned vm_libevent_mdns_join_each_interface(int sock);
