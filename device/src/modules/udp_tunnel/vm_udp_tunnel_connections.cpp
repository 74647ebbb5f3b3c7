/*
 * Keeps one record per connection in the module's list, found by linear search, and decides which
 * connections count as one owner. Owner numbers come from the module's ownerCounter: a new record
 * takes a fresh one, and setting its user or key then either adopts the number of a matching
 * record or draws another. An open flow points to its record, so a connection's flows must be
 * closed before the record is removed.
 */
#include "vm_udp_tunnel_connections.h"

#include "vm_udp_tunnel.h"

#include <platform/vp_allocator.h>
#include <util/vu_string.h>

#include <string.h>

struct vm_udp_tunnel_connection* vm_udp_tunnel_connection_record(struct vm_udp_tunnels* module,
                                                                 uint64_t connectionRef)
{
    VU_LLIST_FOREACH(struct vm_udp_tunnel_connection, record, &module->connections) {
        if (record->connectionRef == connectionRef) {
            return record;
        }
    }
    struct vm_udp_tunnel_connection* record =
        (struct vm_udp_tunnel_connection*)vp_calloc(1, sizeof(struct vm_udp_tunnel_connection));
    if (record == nullptr) {
        return nullptr;
    }
    record->connectionRef = connectionRef;
    // Provisional until the owner is set. The zeroed memory means no user, no key, no datagrams
    // and ids counted from 0.
    record->owner = ++module->ownerCounter;
    vu_llist_node_init(&record->node);
    vu_llist_append(&module->connections, &record->node, record);
    return record;
}

struct vm_udp_tunnel_connection* vm_udp_tunnel_connection_of_datagram(struct vm_udp_tunnels* module,
                                                                      const struct vc_datagram* datagram)
{
    VU_LLIST_FOREACH(struct vm_udp_tunnel_connection, record, &module->connections) {
        if (record->datagram == datagram) {
            return record;
        }
    }
    return nullptr;
}

// A named user is the same user on every connection; without one, the same
// client key is.
static bool same_owner(const struct vm_udp_tunnel_connection* a, const struct vm_udp_tunnel_connection* b)
{
    // One named and one unnamed record never match, even with equal keys; two records with neither
    // name nor key don't match either.
    if (a->user != nullptr || b->user != nullptr) {
        return a->user != nullptr && b->user != nullptr && strcmp(a->user, b->user) == 0;
    }
    return a->hasKey && b->hasKey && memcmp(a->key, b->key, sizeof(a->key)) == 0;
}

vc_error vm_udp_tunnel_connection_set_owner(struct vm_udp_tunnels* module, struct vm_udp_tunnel_connection* record,
                                            const char* user, const uint8_t* key)
{
    // The only step that can fail comes first, before key or owner change.
    if (!vu_string_replace(&record->user, user, vp_get_allocator())) {
        return VC_EC_OUT_OF_MEMORY;
    }
    record->hasKey = key != nullptr ? 1 : 0;
    if (key != nullptr) {
        memcpy(record->key, key, sizeof(record->key));
    }
    VU_LLIST_FOREACH(struct vm_udp_tunnel_connection, other, &module->connections) {
        if (other != record && same_owner(other, record)) {
            record->owner = other->owner;
            return VC_EC_OK;
        }
    }
    // An owner of its own, also when it shared one before.
    record->owner = ++module->ownerCounter;
    return VC_EC_OK;
}

static void record_free(struct vm_udp_tunnel_connection* record)
{
    vu_llist_erase_node(&record->node);
    vp_free(record->user);
    vp_free(record);
}

void vm_udp_tunnel_connection_remove(struct vm_udp_tunnels* module, uint64_t connectionRef)
{
    VU_LLIST_FOREACH(struct vm_udp_tunnel_connection, record, &module->connections) {
        if (record->connectionRef == connectionRef) {
            // The walk continues after this, so it relies on the loop not reading the freed node.
            record_free(record);
        }
    }
}

void vm_udp_tunnel_connections_clear(struct vm_udp_tunnels* module)
{
    VU_LLIST_FOREACH(struct vm_udp_tunnel_connection, record, &module->connections) {
        record_free(record);
    }
}
