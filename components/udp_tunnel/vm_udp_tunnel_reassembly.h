#pragma once
// Receiving side of the UDP tunnel datagram format for one flow: whole
// payloads are delivered at once; fragmented ones are rebuilt in at most four
// slots, each discarded 1000 ms after its first fragment. Every malformed or
// inconsistent tunnel datagram is dropped silently; a fragment that breaks the
// rules of its slot discards the whole partial payload.
//
// Times are 32-bit millisecond stamps that wrap; they are only compared
// through their signed 32-bit difference.

#include <common/velto_common_allocator.h>

#include <cstddef>
#include <cstdint>

#define VM_UDP_TUNNEL_REASSEMBLY_SLOTS 4
#define VM_UDP_TUNNEL_REASSEMBLY_LIMIT_MS 1000

struct vm_udp_tunnel_reassembly_slot {
    bool inUse;
    uint64_t datagramId;
    uint32_t start;     // arrival of the fragment that opened the slot
    uint32_t creation;  // order of opening, wrapping
    uint8_t fragmentCount;
    uint32_t received;
    uint8_t receivedMask[32];  // one bit per fragment index
    size_t fragmentSize;       // 0 until a non-last fragment arrived
    size_t lastFragmentSize;   // 0 until the last fragment arrived
    uint8_t* buffer;
    size_t bufferSize;
    // The last fragment, kept aside while the fragment size is unknown.
    uint8_t* heldLastFragment;
};

struct vm_udp_tunnel_reassembly {
    struct vm_udp_tunnel_reassembly_slot slots[VM_UDP_TUNNEL_REASSEMBLY_SLOTS];
    size_t maximum;  // largest payload delivered
    uint32_t creationCounter;
    struct velto_common_allocator allocator;
};

// Receives each complete payload; the reassembly may be used again from here.
typedef void (*vm_udp_tunnel_deliver_callback)(const uint8_t* payload, size_t length, void* userData);

// A null allocator means the C runtime's.
void vm_udp_tunnel_reassembly_init(struct vm_udp_tunnel_reassembly* state, size_t maximum,
                                   const struct velto_common_allocator* allocator);
void vm_udp_tunnel_reassembly_handle(struct vm_udp_tunnel_reassembly* state, const uint8_t* datagram, size_t length,
                                     uint32_t now, vm_udp_tunnel_deliver_callback deliver, void* userData);
// Frees the slots opened 1000 ms or more before now.
void vm_udp_tunnel_reassembly_expire(struct vm_udp_tunnel_reassembly* state, uint32_t now);
// False when no slot is in use; else the time the oldest slot expires.
bool vm_udp_tunnel_reassembly_next_expiry(const struct vm_udp_tunnel_reassembly* state, uint32_t* when);
// Frees every slot's buffers.
void vm_udp_tunnel_reassembly_clear(struct vm_udp_tunnel_reassembly* state);

// Inspection: slots in use, and the most memory one slot holds.
size_t vm_udp_tunnel_reassembly_count(const struct vm_udp_tunnel_reassembly* state);
size_t vm_udp_tunnel_reassembly_max_buffer_size(const struct vm_udp_tunnel_reassembly* state);
