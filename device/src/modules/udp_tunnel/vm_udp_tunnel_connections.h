#pragma once
// What the UDP tunnel module keeps per client connection: the datagram ids
// its flows share, and who its flows count for when the device's flows are
// shared out. A record is made with the connection's first flow and goes
// when the connection closes.

#include <platform/vc_error.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct vm_udp_tunnels;

struct vm_udp_tunnel_connection {
    struct vu_llist_node node;
    uint64_t connectionRef;
    uint64_t nextDatagramId;
    // Whom its flows count for: the user the application named for the
    // connection, else its client key. Records of one owner share a number.
    char* user;
    uint8_t key[32];
    uint8_t hasKey;
    uint64_t owner;
};

// The record of the connection, appended when there is none; NULL when out of memory.
struct vm_udp_tunnel_connection* vm_udp_tunnel_connection_record(struct vm_udp_tunnels* module,
                                                                 uint64_t connectionRef);
// Who the connection's flows count for from now on: the user (copied; NULL
// for none), else the 32-byte client key (NULL for none). VC_EC_OUT_OF_MEMORY
// leaves the record as it was.
vc_error vm_udp_tunnel_connection_set_owner(struct vm_udp_tunnels* module, struct vm_udp_tunnel_connection* record,
                                            const char* user, const uint8_t* key);
void vm_udp_tunnel_connection_remove(struct vm_udp_tunnels* module, uint64_t connectionRef);
void vm_udp_tunnel_connections_clear(struct vm_udp_tunnels* module);
