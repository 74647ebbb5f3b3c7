/*
 * Turns the tunnel datagrams of one flow back into payloads. A whole payload goes from the parser
 * straight to the callback; a fragment first expires old slots, then finds or opens the slot of
 * its id, is copied to its place, and triggers delivery once every index is present. Fragments may
 * come in any order, so a last fragment that arrives first is held aside until another one reveals
 * the fragment size. Init comes before any other call, and clear releases what is still partial at
 * the end.
 */
#include "vm_udp_tunnel_reassembly.h"

#include "vm_udp_tunnel_codec.h"

#include <cstring>

namespace {

// The unsigned subtraction wraps and the cast gives it a sign, so order survives the 32-bit wrap:
// 0x10 minus 0xFFFFFFF0 is 32. This holds while the two values are less than 2^31 apart.
int32_t wrapping_difference(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b);
}

bool expired(const struct vm_udp_tunnel_reassembly_slot* slot, uint32_t now)
{
    return wrapping_difference(now, slot->start) >= VM_UDP_TUNNEL_REASSEMBLY_LIMIT_MS;
}

void free_slot(struct vm_udp_tunnel_reassembly* state, struct vm_udp_tunnel_reassembly_slot* slot)
{
    velto_common_allocator_free(&state->allocator, slot->buffer);
    velto_common_allocator_free(&state->allocator, slot->heldLastFragment);
    memset(slot, 0, sizeof(*slot));
}

bool has_index(const struct vm_udp_tunnel_reassembly_slot* slot, uint8_t index)
{
    return (slot->receivedMask[index / 8] >> (index % 8)) & 1;
}

// The in-use slot opened first, by the wrapping order of opening.
size_t oldest_slot(const struct vm_udp_tunnel_reassembly* state)
{
    // The slot count stands for "none found". Slots are ordered by creation and not by start,
    // because slots opened in the same millisecond have equal starts.
    size_t oldest = VM_UDP_TUNNEL_REASSEMBLY_SLOTS;
    for (size_t i = 0; i < VM_UDP_TUNNEL_REASSEMBLY_SLOTS; i++) {
        const struct vm_udp_tunnel_reassembly_slot* slot = &state->slots[i];
        if (slot->inUse && (oldest == VM_UDP_TUNNEL_REASSEMBLY_SLOTS ||
                            wrapping_difference(slot->creation, state->slots[oldest].creation) < 0)) {
            oldest = i;
        }
    }
    return oldest;
}

// A free slot, or the oldest one emptied (its partial payload is lost).
struct vm_udp_tunnel_reassembly_slot* take_slot(struct vm_udp_tunnel_reassembly* state)
{
    for (auto& slot : state->slots) {
        if (!slot.inUse) {
            return &slot;
        }
    }
    // Reached only with every slot in use, so oldest_slot returns a valid index here.
    struct vm_udp_tunnel_reassembly_slot* oldest = &state->slots[oldest_slot(state)];
    free_slot(state, oldest);
    return oldest;
}

struct vm_udp_tunnel_reassembly_slot* find_slot(struct vm_udp_tunnel_reassembly* state, uint64_t id)
{
    for (auto& slot : state->slots) {
        if (slot.inUse && slot.datagramId == id) {
            return &slot;
        }
    }
    return nullptr;
}

// Whether a fragment could belong to a payload of at most `maximum` bytes; a
// fragment that cannot never takes a slot, so it cannot evict a good one.
bool could_fit(size_t maximum, const struct vm_udp_tunnel_packet* p)
{
    size_t n = p->payloadLength;
    if (n == 0) {
        return false;
    }
    // The other fragments are at least as long as the last, so the payload has at least n * count
    // bytes. For other fragments the last counts as 1 byte. With maximum 100 and count 3, a last
    // fragment may have 33 bytes and any other 49. The caller has already ruled out counts below
    // 2, which would make the second divisor 0.
    if (p->fragmentIndex + 1 == p->fragmentCount) {
        return n <= maximum / p->fragmentCount;
    }
    return maximum >= 1 && n <= (maximum - 1) / (size_t)(p->fragmentCount - 1);
}

bool add_last_fragment(struct vm_udp_tunnel_reassembly* state, struct vm_udp_tunnel_reassembly_slot* slot,
                       const struct vm_udp_tunnel_packet* p)
{
    size_t n = p->payloadLength;
    if (n == 0) {
        return false;
    }
    if (slot->fragmentSize != 0) {
        // learn_fragment_size has left at least 1 byte between this offset and maximum, so the
        // subtraction below cannot wrap. The two limits on n together match the size of the
        // buffer.
        size_t offset = (size_t)(slot->fragmentCount - 1) * slot->fragmentSize;
        if (n > slot->fragmentSize || n > state->maximum - offset) {
            return false;
        }
        memcpy(slot->buffer + offset, p->payload, n);
    } else {
        if (n > state->maximum) {
            return false;
        }
        slot->heldLastFragment = (uint8_t*)velto_common_allocator_calloc(&state->allocator, 1, n);
        if (slot->heldLastFragment == nullptr) {
            return false;
        }
        memcpy(slot->heldLastFragment, p->payload, n);
    }
    slot->lastFragmentSize = n;
    return true;
}

// The first non-last fragment fixes the fragment size and the buffer.
bool learn_fragment_size(struct vm_udp_tunnel_reassembly* state, struct vm_udp_tunnel_reassembly_slot* slot, size_t n)
{
    // A last fragment that came first must not be longer than the others; equal length is allowed.
    if (n == 0 || (slot->lastFragmentSize != 0 && slot->lastFragmentSize > n)) {
        return false;
    }
    // A last fragment still to come is counted with its minimum of 1 byte.
    size_t last = slot->lastFragmentSize != 0 ? slot->lastFragmentSize : 1;
    size_t others = (size_t)slot->fragmentCount - 1;
    if (last > state->maximum || n > (state->maximum - last) / others) {
        return false;
    }
    size_t full = n * slot->fragmentCount;  // at most maximum - last + n, so no overflow
    // The last fragment may be shorter than n, so a full product above maximum is still
    // acceptable. With maximum 100, count 3 and n 40, full is 120 and the buffer gets 100 bytes,
    // leaving 20 for the last fragment at offset 80.
    size_t size = full < state->maximum ? full : state->maximum;
    slot->buffer = (uint8_t*)velto_common_allocator_calloc(&state->allocator, 1, size);
    if (slot->buffer == nullptr) {
        return false;
    }
    slot->bufferSize = size;
    slot->fragmentSize = n;
    if (slot->heldLastFragment != nullptr) {
        memcpy(slot->buffer + others * n, slot->heldLastFragment, slot->lastFragmentSize);
        velto_common_allocator_free(&state->allocator, slot->heldLastFragment);
        slot->heldLastFragment = nullptr;
    }
    return true;
}

// A false result makes handle_fragment discard the whole slot, so a repeated index, a different
// count or a wrong length costs everything collected for that id.
bool add_fragment(struct vm_udp_tunnel_reassembly* state, struct vm_udp_tunnel_reassembly_slot* slot,
                  const struct vm_udp_tunnel_packet* p)
{
    uint8_t index = p->fragmentIndex;
    if (p->fragmentCount != slot->fragmentCount || index >= slot->fragmentCount || has_index(slot, index)) {
        return false;
    }
    if (index + 1 == slot->fragmentCount) {
        if (!add_last_fragment(state, slot, p)) {
            return false;
        }
    } else {
        if (slot->fragmentSize == 0) {
            if (!learn_fragment_size(state, slot, p->payloadLength)) {
                return false;
            }
        } else if (p->payloadLength != slot->fragmentSize) {
            return false;
        }
        memcpy(slot->buffer + (size_t)index * slot->fragmentSize, p->payload, p->payloadLength);
    }
    // Marked only after the bytes are stored. Index 10 sets bit 2 of byte 1. As repeats were
    // turned away above, received counts distinct indexes.
    slot->receivedMask[index / 8] |= (uint8_t)(1u << (index % 8));
    slot->received++;
    return true;
}

void handle_fragment(struct vm_udp_tunnel_reassembly* state, const struct vm_udp_tunnel_packet* p, uint32_t now,
                     vm_udp_tunnel_deliver_callback deliver, void* userData)
{
    // Such a fragment never opens a slot, but it does end a partial payload with the same id.
    if (p->fragmentCount < VM_UDP_TUNNEL_MIN_FRAGMENTS || p->fragmentIndex >= p->fragmentCount) {
        struct vm_udp_tunnel_reassembly_slot* slot = find_slot(state, p->datagramId);
        if (slot != nullptr) {
            free_slot(state, slot);
        }
        return;
    }
    // A late fragment of an expired payload may open a new slot.
    vm_udp_tunnel_reassembly_expire(state, now);
    struct vm_udp_tunnel_reassembly_slot* slot = find_slot(state, p->datagramId);
    if (slot == nullptr) {
        if (!could_fit(state->maximum, p)) {
            return;
        }
        slot = take_slot(state);
        slot->inUse = true;
        slot->datagramId = p->datagramId;
        // Later fragments leave start alone, so the time limit runs from the first one however
        // steadily the rest arrive.
        slot->start = now;
        slot->creation = state->creationCounter++;
        slot->fragmentCount = p->fragmentCount;
    }
    if (!add_fragment(state, slot, p)) {
        free_slot(state, slot);
        return;
    }
    // When the two are equal, every index is present; with at least 2 fragments that means both
    // the common size and the last size are known.
    if (slot->received < slot->fragmentCount) {
        return;
    }
    // The slot is emptied before delivery so that the callback may use the
    // reassembly again; the buffer changes hands instead of being copied.
    size_t length = (size_t)(slot->fragmentCount - 1) * slot->fragmentSize + slot->lastFragmentSize;
    uint8_t* payload = slot->buffer;
    // Detached so that free_slot does not release the bytes about to be delivered.
    slot->buffer = nullptr;
    free_slot(state, slot);
    deliver(payload, length, userData);
    // The payload is gone once the callback has returned, so the callback copies what it wants to
    // keep. The allocator is read from state here, which therefore has to outlive the callback.
    velto_common_allocator_free(&state->allocator, payload);
}

}  // namespace

void vm_udp_tunnel_reassembly_init(struct vm_udp_tunnel_reassembly* state, size_t maximum,
                                   const struct velto_common_allocator* allocator)
{
    // Overwrites slot pointers without freeing them, so a state that still holds partial payloads
    // needs a clear before it is initialised again.
    memset(state, 0, sizeof(*state));
    state->maximum = maximum;
    state->allocator = allocator != nullptr ? *allocator : *velto_common_default_allocator();
}

void vm_udp_tunnel_reassembly_handle(struct vm_udp_tunnel_reassembly* state, const uint8_t* datagram, size_t length,
                                     uint32_t now, vm_udp_tunnel_deliver_callback deliver, void* userData)
{
    struct vm_udp_tunnel_packet packet;
    if (!vm_udp_tunnel_parse(datagram, length, &packet)) {
        return;
    }
    if (!packet.fragmented) {
        // Delivered without a copy, pointing into the caller's datagram. An empty payload is
        // delivered too, with length 0. This path does not expire slots.
        if (packet.payloadLength <= state->maximum) {
            deliver(packet.payload, packet.payloadLength, userData);
        }
        return;
    }
    handle_fragment(state, &packet, now, deliver, userData);
}

void vm_udp_tunnel_reassembly_expire(struct vm_udp_tunnel_reassembly* state, uint32_t now)
{
    for (auto& slot : state->slots) {
        if (slot.inUse && expired(&slot, now)) {
            free_slot(state, &slot);
        }
    }
}

// The slot opened first is also the first to expire as long as the caller's clock does not run
// backwards. The result may wrap: a start of 0xFFFFFF00 gives 744. Calling expire at exactly that
// time frees the slot.
bool vm_udp_tunnel_reassembly_next_expiry(const struct vm_udp_tunnel_reassembly* state, uint32_t* when)
{
    size_t oldest = oldest_slot(state);
    if (oldest == VM_UDP_TUNNEL_REASSEMBLY_SLOTS) {
        return false;
    }
    *when = state->slots[oldest].start + VM_UDP_TUNNEL_REASSEMBLY_LIMIT_MS;
    return true;
}

// The maximum and the allocator are kept, so the state can take new datagrams without another
// init.
void vm_udp_tunnel_reassembly_clear(struct vm_udp_tunnel_reassembly* state)
{
    for (auto& slot : state->slots) {
        free_slot(state, &slot);
    }
}

size_t vm_udp_tunnel_reassembly_count(const struct vm_udp_tunnel_reassembly* state)
{
    size_t n = 0;
    for (const auto& slot : state->slots) {
        n += slot.inUse ? 1 : 0;
    }
    return n;
}

size_t vm_udp_tunnel_reassembly_max_buffer_size(const struct vm_udp_tunnel_reassembly* state)
{
    size_t largest = 0;
    for (const auto& slot : state->slots) {
        // lastFragmentSize stays set after the held copy has moved into the buffer, so the pointer
        // decides whether those bytes count separately.
        size_t held = slot.heldLastFragment != nullptr ? slot.lastFragmentSize : 0;
        if (slot.bufferSize + held > largest) {
            largest = slot.bufferSize + held;
        }
    }
    return largest;
}
