/*
 * Asks the codec how to carry each payload, then writes it through the sender's buffer as one
 * datagram or as a run of fragments. A fragmented payload keeps its plan and next index in the
 * sender, and slot_freed resumes it through the same send_fragments loop that began it. A non-null
 * pendingCopy marks a payload still waiting for slots. Init must succeed before room or send is
 * called, as both use the datagram unchecked.
 */
#include "vm_udp_tunnel_sender.h"

#include <platform/vp_allocator.h>

#include <string.h>

static uint32_t send_fragments(struct vm_udp_tunnel_sender* sender);

static void slot_freed(void* userData)
{
    send_fragments((struct vm_udp_tunnel_sender*)userData);
}

void vm_udp_tunnel_sender_reset(struct vm_udp_tunnel_sender* sender)
{
    memset(sender, 0, sizeof(*sender));
    // The waiter keeps the sender's address as its user data, so the struct must not be moved or
    // copied after this call.
    vc_datagram_waiter_init(&sender->waiter, &slot_freed, sender);
}

vc_error vm_udp_tunnel_sender_init(struct vm_udp_tunnel_sender* sender, struct vc_datagram* datagram, uint64_t port,
                                   uint64_t* nextId, size_t maximum, size_t threshold)
{
    vm_udp_tunnel_sender_reset(sender);
    // Matches the cap in vm_udp_tunnel_sender_room: with a threshold of 1200 and a connection that
    // takes 1350, room is 1201, exactly this buffer.
    sender->buffer = (uint8_t*)vp_calloc(1, threshold + 1);
    if (sender->buffer == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    sender->datagram = datagram;
    sender->port = port;
    sender->nextId = nextId;
    sender->maximum = maximum;
    sender->threshold = threshold;
    return VC_EC_OK;
}

void vm_udp_tunnel_sender_deinit(struct vm_udp_tunnel_sender* sender)
{
    // Removed before the buffers are freed, so a slot that frees up later does not resume this
    // sender.
    vc_datagram_waiter_remove(&sender->waiter);
    vp_free(sender->pendingCopy);
    vp_free(sender->buffer);
    sender->pendingCopy = nullptr;
    sender->buffer = nullptr;
    sender->datagram = nullptr;
    sender->nextId = nullptr;
}

bool vm_udp_tunnel_sender_ready(struct vm_udp_tunnel_sender* sender)
{
    return sender->datagram != nullptr && sender->pendingCopy == nullptr && vc_datagram_free_slots(sender->datagram) > 0;
}

size_t vm_udp_tunnel_sender_room(struct vm_udp_tunnel_sender* sender)
{
    size_t room = vc_datagram_max_payload(sender->datagram, sender->port);
    return room < sender->threshold + 1 ? room : sender->threshold + 1;
}

static void finish_payload(struct vm_udp_tunnel_sender* sender)
{
    vp_free(sender->pendingCopy);
    sender->pendingCopy = nullptr;
    memset(&sender->plan, 0, sizeof(sender->plan));
    sender->nextIndex = 0;
}

// Sends what the free slots allow. Fragments that neither went out nor can
// wait (no copy to wait with, or the connection refused one) are abandoned.
// Returns how many went out.
static uint32_t send_fragments(struct vm_udp_tunnel_sender* sender)
{
    if (sender->buffer == nullptr || sender->plan.fragmentCount == 0) {
        return 0;
    }
    size_t room = vm_udp_tunnel_sender_room(sender);
    uint32_t first = sender->nextIndex;
    bool failed = false;
    while (sender->nextIndex < sender->plan.fragmentCount && vc_datagram_free_slots(sender->datagram) > 0) {
        size_t n = vm_udp_tunnel_write_fragment(&sender->plan, (uint8_t)sender->nextIndex, sender->buffer, room);
        if (n == 0 || vc_datagram_send(sender->datagram, sender->port, sender->buffer, n) != VC_EC_OK) {
            failed = true;
            break;
        }
        sender->nextIndex++;
    }
    // Waiting needs the copy, because the caller's data is only borrowed for the call. After a
    // failed write or send the rest is given up, even if earlier fragments went out.
    if (!failed && sender->nextIndex < sender->plan.fragmentCount && sender->pendingCopy != nullptr) {
        vc_datagram_wait_for_slot(sender->datagram, &sender->waiter);
        return sender->nextIndex - first;
    }
    uint32_t sent = sender->nextIndex - first;
    finish_payload(sender);
    return sent;
}

enum vm_udp_tunnel_send_result vm_udp_tunnel_sender_send(struct vm_udp_tunnel_sender* sender, const uint8_t* data,
                                                         size_t length)
{
    struct vm_udp_tunnel_fragment_plan plan;
    size_t room = vm_udp_tunnel_sender_room(sender);
    switch (vm_udp_tunnel_plan(&plan, data, length, room, sender->maximum, *sender->nextId)) {
        case VM_UDP_TUNNEL_PLAN_WHOLE: {
            size_t n = vm_udp_tunnel_write_whole(data, length, sender->buffer, room);
            if (n == 0 || vc_datagram_send(sender->datagram, sender->port, sender->buffer, n) != VC_EC_OK) {
                return VM_UDP_TUNNEL_SEND_DROPPED;
            }
            return VM_UDP_TUNNEL_SEND_CARRIED;
        }
        case VM_UDP_TUNNEL_PLAN_REFUSED:
            // Used-up ids are reported only when the length is acceptable and the counter is past
            // its limit; any other refusal loses just this payload.
            if (length > sender->maximum || *sender->nextId <= VM_UDP_TUNNEL_MAX_DATAGRAM_ID) {
                return VM_UDP_TUNNEL_SEND_DROPPED;
            }
            return VM_UDP_TUNNEL_SEND_IDS_USED_UP;
        case VM_UDP_TUNNEL_PLAN_FRAGMENTED:
            break;
    }
    // A sender holds one plan and one index, so a second fragmented payload is dropped, while
    // whole ones still go out above.
    if (sender->pendingCopy != nullptr) {
        return VM_UDP_TUNNEL_SEND_DROPPED;
    }
    // With five fragments and three free slots, the copy is made, indexes 0 to 2 can go out now,
    // and 3 and 4 follow from slot_freed. With five free slots no copy is needed.
    if (vc_datagram_free_slots(sender->datagram) < plan.fragmentCount) {
        sender->pendingCopy = (uint8_t*)vp_calloc(1, length);
        if (sender->pendingCopy == nullptr) {
            return VM_UDP_TUNNEL_SEND_DROPPED;
        }
        memcpy(sender->pendingCopy, data, length);
        plan.data = sender->pendingCopy;
    }
    // Taken before sending and handed back below if nothing went out and nothing waits, so a
    // dropped payload uses up no id.
    uint64_t id = (*sender->nextId)++;
    sender->plan = plan;
    sender->nextIndex = 0;
    uint32_t sent = send_fragments(sender);
    // The copy is still there while fragments wait for slots.
    bool waiting = sender->pendingCopy != nullptr;
    if (sent == 0 && !waiting) {
        *sender->nextId = id;
        return VM_UDP_TUNNEL_SEND_DROPPED;
    }
    return id == VM_UDP_TUNNEL_MAX_DATAGRAM_ID ? VM_UDP_TUNNEL_SEND_CARRIED_IDS_USED_UP : VM_UDP_TUNNEL_SEND_CARRIED;
}
