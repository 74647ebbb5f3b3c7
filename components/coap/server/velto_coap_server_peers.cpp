// The index by peer: every datagram finds its peer's record through a table
// of slots hashed on the peer's pointer, in time that does not grow with the
// number of peers. The table doubles when it holds more records than slots
// and halves when it holds fewer than a quarter, so it costs between one and
// four pointers per record.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

using Peer = struct velto_coap_server_peer;

const size_t MIN_SLOTS = 16;

size_t slot_of(const void* peer, size_t slotCount)
{
    // Fibonacci hashing: the high bits of the product mix every bit of the
    // pointer, whose low bits are alike for records of one allocator.
    uint64_t h = (uint64_t)(uintptr_t)peer * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 32) & (slotCount - 1);
}

// Moves every record into a table of `slotCount` slots; the old table stays
// when the new one cannot be had.
void resize(struct velto_coap_server_requests* requests, size_t slotCount)
{
    struct velto_coap_server_peers* peers = &requests->peers;
    Peer** slots = (Peer**)velto_coap_server_alloc(requests->server, slotCount * sizeof(Peer*));
    if (slots == nullptr) {
        return;
    }
    for (size_t i = 0; i < peers->slotCount; i++) {
        Peer* p = peers->slots[i];
        while (p != nullptr) {
            Peer* next = p->sameSlot;
            Peer** slot = &slots[slot_of(p->peer, slotCount)];
            p->sameSlot = *slot;
            *slot = p;
            p = next;
        }
    }
    velto_coap_server_release(requests->server, peers->slots);
    peers->slots = slots;
    peers->slotCount = slotCount;
}

}  // namespace

struct velto_coap_server_peer* velto_coap_server_find_peer(const struct velto_coap_server_requests* requests,
                                                           const void* peer)
{
    const struct velto_coap_server_peers* peers = &requests->peers;
    if (peers->slotCount == 0) {
        return nullptr;
    }
    for (Peer* p = peers->slots[slot_of(peer, peers->slotCount)]; p != nullptr; p = p->sameSlot) {
        if (p->peer == peer) {
            return p;
        }
    }
    return nullptr;
}

struct velto_coap_server_peer* velto_coap_server_add_peer(struct velto_coap_server_requests* requests, void* peer)
{
    Peer* found = velto_coap_server_find_peer(requests, peer);
    if (found != nullptr) {
        return found;
    }
    struct velto_coap_server_peers* peers = &requests->peers;
    if (peers->slotCount == 0) {
        resize(requests, MIN_SLOTS);
        if (peers->slotCount == 0) {
            return nullptr;
        }
    }
    Peer* p = (Peer*)velto_coap_server_alloc(requests->server, sizeof(Peer));
    if (p == nullptr) {
        return nullptr;
    }
    p->peer = peer;
    Peer** slot = &peers->slots[slot_of(peer, peers->slotCount)];
    p->sameSlot = *slot;
    *slot = p;
    peers->count++;
    if (peers->count > peers->slotCount) {
        resize(requests, peers->slotCount * 2);
    }
    return p;
}

void velto_coap_server_release_peer(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* p)
{
    if (p->requests != nullptr || p->oldest != nullptr) {
        return;
    }
    struct velto_coap_server_peers* peers = &requests->peers;
    Peer** link = &peers->slots[slot_of(p->peer, peers->slotCount)];
    while (*link != p) {
        link = &(*link)->sameSlot;
    }
    *link = p->sameSlot;
    velto_coap_server_release(requests->server, p);
    peers->count--;
    if (peers->slotCount > MIN_SLOTS && peers->count < peers->slotCount / 4) {
        resize(requests, peers->slotCount / 2);
    }
}

void velto_coap_server_free_peers(struct velto_coap_server_requests* requests)
{
    struct velto_coap_server_peers* peers = &requests->peers;
    for (size_t i = 0; i < peers->slotCount; i++) {
        Peer* p = peers->slots[i];
        while (p != nullptr) {
            Peer* next = p->sameSlot;
            velto_coap_server_release(requests->server, p);
            p = next;
        }
    }
    velto_coap_server_release(requests->server, peers->slots);
    memset(peers, 0, sizeof(*peers));
}

void velto_coap_server_each_peer(struct velto_coap_server_requests* requests,
                                 void (*visit)(struct velto_coap_server_requests* requests,
                                               struct velto_coap_server_peer* peer))
{
    struct velto_coap_server_peers* peers = &requests->peers;
    for (size_t i = 0; i < peers->slotCount; i++) {
        for (Peer* p = peers->slots[i]; p != nullptr; p = p->sameSlot) {
            visit(requests, p);
        }
    }
}

size_t velto_coap_server_peer_record_size(void)
{
    return sizeof(Peer);
}

size_t velto_coap_server_request_record_size(void)
{
    return sizeof(struct velto_coap_server_request);
}
