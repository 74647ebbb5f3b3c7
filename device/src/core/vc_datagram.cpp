/*
 * Carries datagrams over a connection, addressed by a port number encoded before the payload.
 * Incoming packets go to the receiver registered for their port. Outgoing ones are copied into
 * send records and passed to the send function given at init; on completion a record returns to
 * the free list and waiters are called while there is room. Closing drops the registrations and
 * the free records, but records in flight still come back through their completions, so the
 * structure must outlive them.
 */
#include "vc_datagram.h"

#include "vc_varint.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_drops.h>

#include <string.h>

static const char* LOG_MODULE = "datagram";

static void free_record(struct vc_datagram_send_record* record)
{
    vp_completion_event_deinit(&record->send.ev);
    vp_free(record);
}

static void vc_datagram_send_done(vc_error, void* userData)
{
    struct vc_datagram_send_record* record = (struct vc_datagram_send_record*)userData;
    struct vc_datagram* datagram = record->datagram;
    datagram->inFlight--;
    if (datagram->closed) {
        free_record(record);
        return;
    }
    record->next = datagram->freeList;
    datagram->freeList = record;
    // Each waiter is called once per registration; one that still needs room
    // registers again.
    size_t n = vu_llist_size(&datagram->waiters);
    // The count is taken before the loop, so a waiter that registers again inside its callback
    // waits for a later completion. If the first one called uses the only free slot, the loop
    // stops and the rest stay queued in order. The closed flag is tested again because a callback
    // may close the datagram.
    for (size_t i = 0; i < n; i++) {
        if (datagram->closed || datagram->inFlight >= VC_DATAGRAM_MAX_IN_FLIGHT || vu_llist_empty(&datagram->waiters)) {
            break;
        }
        struct vu_llist_node* node = datagram->waiters.sentinel.next;
        struct vc_datagram_waiter* waiter = (struct vc_datagram_waiter*)node->item;
        // Unlinked before the call, so that the callback can register the waiter again.
        vu_llist_erase_node(node);
        waiter->cb(waiter->userData);
    }
}

void vc_datagram_init(struct vc_datagram* datagram, struct vp_platform* pl, vc_datagram_send_function send,
                      void* sendUserData, struct vp_ref* ownerRef)
{
    memset(datagram, 0, sizeof(*datagram));
    datagram->pl = pl;
    datagram->send = send;
    datagram->sendUserData = sendUserData;
    datagram->ownerRef = ownerRef;
    vu_llist_init(&datagram->receivers);
    vu_llist_init(&datagram->waiters);
    datagram->nextPort = VC_DATAGRAM_FIRST_PORT;
    datagram->maxDatagramSize = VC_DATAGRAM_DEFAULT_MAX_SIZE;
}

void vc_datagram_close(struct vc_datagram* datagram)
{
    if (datagram->closed) {
        return;
    }
    datagram->closed = 1;
    VU_LLIST_FOREACH(struct vc_datagram_receiver, receiver, &datagram->receivers) {
        vu_llist_erase_node(&receiver->node);
        // Marks the receiver as detached, so a later vc_datagram_remove_receiver does nothing.
        receiver->datagram = nullptr;
    }
    VU_LLIST_FOREACH(struct vc_datagram_waiter, waiter, &datagram->waiters) {
        vu_llist_erase_node(&waiter->node);
    }
    // Records still in flight are freed by their completions.
    while (datagram->freeList != nullptr) {
        struct vc_datagram_send_record* record = datagram->freeList;
        datagram->freeList = record->next;
        free_record(record);
    }
}

void vc_datagram_set_unclaimed_handler(struct vc_datagram* datagram, vc_datagram_unclaimed_callback cb,
                                       void* userData)
{
    datagram->unclaimed = cb;
    datagram->unclaimedData = userData;
}

void vc_datagram_handle_packet(struct vc_datagram* datagram, const uint8_t* data, size_t length)
{
    if (datagram->closed || length == 0 || length > 65535) {
        return;
    }
    uint64_t port = 0;
    uint8_t portLength = 0;
    // The data starts at the port, without the three bytes that vc_datagram_send puts in front.
    if (!vc_varint_decode(data, length, &port, &portLength)) {
        return;
    }
    VU_LLIST_FOREACH(struct vc_datagram_receiver, receiver, &datagram->receivers) {
        if (receiver->port == port) {
            receiver->cb(data + portLength, length - portLength, receiver->userData);
            // No list access follows the callback, so the receiver may remove itself in it.
            return;
        }
    }
    VP_LOG_TRACE(LOG_MODULE, "Dropped a datagram for port %llu which has no listener", (unsigned long long)port);
    // Counted as a drop even when the unclaimed handler gets the packet next.
    vu_drops_count(VU_DROP_NO_FLOW, 1);
    if (datagram->unclaimed != nullptr) {
        datagram->unclaimed(datagram, port, data + portLength, length - portLength, datagram->unclaimedData);
    }
}

vc_error vc_datagram_add_receiver(struct vc_datagram* datagram, struct vc_datagram_receiver* receiver,
                                  vc_datagram_receiver_callback cb, void* userData)
{
    if (datagram->closed) {
        return VC_EC_INVALID_STATE;
    }
    if (datagram->nextPort > 0xFFFFFFFFull) {
        return VC_EC_OUT_OF_CONNECTIONS;
    }
    // Ports are not reused after removal, so a late packet for an old port cannot reach a newer
    // receiver. 0xFFFFFFFF is the last one given out.
    receiver->port = datagram->nextPort++;
    receiver->cb = cb;
    receiver->userData = userData;
    receiver->datagram = datagram;
    vu_llist_node_init(&receiver->node);
    vu_llist_append(&datagram->receivers, &receiver->node, receiver);
    return VC_EC_OK;
}

void vc_datagram_remove_receiver(struct vc_datagram_receiver* receiver)
{
    if (receiver->datagram == nullptr) {
        return;
    }
    vu_llist_erase_node(&receiver->node);
    receiver->datagram = nullptr;
}

size_t vc_datagram_max_size(struct vc_datagram* datagram)
{
    if (!datagram->bufferLimitKnown) {
        struct vp_communication_buffer* buffer = vp_communication_buffer_new(datagram->pl);
        if (buffer == nullptr) {
            // The limit stays unknown, so the next call measures again.
            return 0;
        }
        uint16_t size = vp_communication_buffer_size(datagram->pl, buffer);
        vp_communication_buffer_free(datagram->pl, buffer);
        datagram->bufferLimit = size > VC_DATAGRAM_BUFFER_OVERHEAD ? size - VC_DATAGRAM_BUFFER_OVERHEAD : 0;
        datagram->bufferLimitKnown = 1;
    }
    // With a maximum of 1400 and a buffer limit of 1300, the result is 1300.
    return (size_t)(datagram->maxDatagramSize < datagram->bufferLimit ? datagram->maxDatagramSize
                                                                       : datagram->bufferLimit);
}

size_t vc_datagram_max_payload(struct vc_datagram* datagram, uint64_t port)
{
    size_t size = vc_datagram_max_size(datagram);
    // Three fixed bytes and the encoded port: of 1200 bytes with a two-byte port, 1195 are left
    // for payload.
    size_t overhead = 3 + (size_t)vc_varint_size(port);
    return size > overhead ? size - overhead : 0;
}

void vc_datagram_raise_max_size(struct vc_datagram* datagram, uint64_t size)
{
    if (size > datagram->maxDatagramSize) {
        datagram->maxDatagramSize = size;
    }
}

uint32_t vc_datagram_free_slots(struct vc_datagram* datagram)
{
    if (datagram->closed || datagram->inFlight >= VC_DATAGRAM_MAX_IN_FLIGHT) {
        return 0;
    }
    return VC_DATAGRAM_MAX_IN_FLIGHT - datagram->inFlight;
}

vc_error vc_datagram_send(struct vc_datagram* datagram, uint64_t port, const uint8_t* payload, size_t length)
{
    if (datagram->closed) {
        return VC_EC_INVALID_STATE;
    }
    if (port == 0 || port > VC_VARINT_MAX) {
        return VC_EC_INVALID_ARGUMENT;
    }
    if (length > vc_datagram_max_payload(datagram, port)) {
        return VC_EC_INVALID_ARGUMENT;
    }
    if (datagram->inFlight >= VC_DATAGRAM_MAX_IN_FLIGHT) {
        return VC_EC_FAILED_TO_SEND_PACKET;
    }
    size_t needed = length + 3 + (size_t)vc_varint_size(port);
    struct vc_datagram_send_record* record = datagram->freeList;
    if (record != nullptr) {
        datagram->freeList = record->next;
        // Happens when the record was made under a smaller size limit. Only the one just taken is
        // replaced; others stay on the list until their turn.
        if (record->capacity < needed) {
            free_record(record);
            record = nullptr;
        }
    }
    if (record == nullptr) {
        size_t maxSize = vc_datagram_max_size(datagram);
        // Sized for the largest datagram so that the record can serve later sends. The needed size
        // wins when the limit is below the header itself: an empty payload passes the length check
        // even with a limit of 0.
        size_t capacity = needed > maxSize ? needed : maxSize;
        record = (struct vc_datagram_send_record*)vp_calloc(1, sizeof(struct vc_datagram_send_record) + capacity);
        if (record == nullptr) {
            return VC_EC_OUT_OF_MEMORY;
        }
        vc_error ec =
            vp_completion_event_init(&datagram->pl->eq, &record->send.ev, &vc_datagram_send_done, record,
                                     datagram->ownerRef);
        if (ec != VC_EC_OK) {
            // Not free_record, because the event was not initialised.
            vp_free(record);
            return ec;
        }
        vu_llist_node_init(&record->send.sendListNode);
        record->datagram = datagram;
        record->capacity = capacity;
        // The data lies behind the record in the same allocation, so one free releases both.
        record->data = (uint8_t*)(record + 1);
    }
    record->next = nullptr;
    uint8_t* p = record->data;
    *p++ = 0x06;
    *p++ = 0x00;
    *p++ = 0x01;
    p = vc_varint_encode(p, port);
    if (length > 0) {
        // Copied, so the caller may reuse the payload buffer on return.
        memcpy(p, payload, length);
    }
    record->send.buffer = record->data;
    // Fits 16 bits, because the buffer limit comes from a 16-bit buffer size.
    record->send.bufferSize = (uint16_t)needed;
    record->send.channelId = VP_DTLS_DEFAULT_CHANNEL;
    if (datagram->send(&record->send, datagram->sendUserData) != VC_EC_OK) {
        // The send is not counted in inFlight yet, so putting the record back is enough to undo
        // it; its event stays initialised for the next use.
        record->next = datagram->freeList;
        datagram->freeList = record;
        return VC_EC_FAILED_TO_SEND_PACKET;
    }
    datagram->inFlight++;
    return VC_EC_OK;
}

void vc_datagram_waiter_init(struct vc_datagram_waiter* waiter, vc_datagram_waiter_callback cb, void* userData)
{
    // Must run before the waiter is registered or removed, because both test this node.
    vu_llist_node_init(&waiter->node);
    waiter->cb = cb;
    waiter->userData = userData;
}

void vc_datagram_wait_for_slot(struct vc_datagram* datagram, struct vc_datagram_waiter* waiter)
{
    if (datagram->closed || vu_llist_node_in_list(&waiter->node)) {
        return;
    }
    // Only a completion calls waiters, so registering while nothing is in flight brings no call
    // until a send has been made and completed.
    vu_llist_append(&datagram->waiters, &waiter->node, waiter);
}

void vc_datagram_waiter_remove(struct vc_datagram_waiter* waiter)
{
    if (vu_llist_node_in_list(&waiter->node)) {
        vu_llist_erase_node(&waiter->node);
    }
}
