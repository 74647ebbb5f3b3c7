#pragma once
// What the UDP tunnel module keeps per client connection: the datagram ids
// its flows share, who its flows count for when the device's flows are
// shared out, and how often it was told of ports without a flow. A record is
// made with the connection's first flow and goes when the connection closes.

#include "vm_udp_tunnel_notice_limit.h"

#include <platform/vc_error.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_datagram;
struct vm_udp_tunnels;

struct vm_udp_tunnel_connection {
    struct vu_llist_node node;
    uint64_t connectionRef;
    uint64_t nextDatagramId;
    // The connection's datagrams once a flow has joined them: only compared,
    // to find the record of a datagram without a flow.
    const struct vc_datagram* datagram;
    // Whom its flows count for: the user the application named for the
    // connection, else its client key. Records of one owner share a number.
    char* user;
    uint8_t key[32];
    uint8_t hasKey;
    uint64_t owner;
    struct vm_udp_tunnel_notice_limit notices;
};

// The record of the connection, appended when there is none; NULL when out of memory.
struct vm_udp_tunnel_connection* vm_udp_tunnel_connection_record(struct vm_udp_tunnels* module,
                                                                 uint64_t connectionRef);
// The record whose flows joined these datagrams; NULL when none did.
struct vm_udp_tunnel_connection* vm_udp_tunnel_connection_of_datagram(struct vm_udp_tunnels* module,
                                                                      const struct vc_datagram* datagram);
// Who the connection's flows count for from now on: the user (copied; NULL
// for none), else the 32-byte client key (NULL for none). VC_EC_OUT_OF_MEMORY
// leaves the record as it was.
vc_error vm_udp_tunnel_connection_set_owner(struct vm_udp_tunnels* module, struct vm_udp_tunnel_connection* record,
                                            const char* user, const uint8_t* key);
void vm_udp_tunnel_connection_remove(struct vm_udp_tunnels* module, uint64_t connectionRef);
void vm_udp_tunnel_connections_clear(struct vm_udp_tunnels* module);
