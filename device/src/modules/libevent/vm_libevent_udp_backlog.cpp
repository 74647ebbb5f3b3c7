/*
 * Queues datagrams as byte-queue entries, each paired with a fixed-size record of its destination
 * and completion. Push checks the bounds, then stores the bytes and fills the record; head exposes
 * both without removing the entry, so a caller takes what it needs before popping.
 */
#include "vm_libevent_udp_backlog.h"

#include <platform/vp_allocator.h>

#include <string.h>

void vm_libevent_udp_backlog_init(struct vu_byte_queue* backlog)
{
    vu_byte_queue_init(backlog, sizeof(struct vm_libevent_udp_waiting), vp_get_allocator());
}

bool vm_libevent_udp_backlog_push(struct vu_byte_queue* backlog, bool front, const struct sockaddr* address,
                                  socklen_t addressLength, const uint8_t* data, uint16_t length,
                                  struct vp_completion_event* completion)
{
    // Checked before the queue is touched, so a refusal changes nothing. Reaching exactly 262144
    // bytes is still allowed, and the address check keeps the memcpy below inside the record.
    if (backlog->count >= VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS ||
        backlog->bytes + length > VM_LIBEVENT_UDP_BACKLOG_BYTES || addressLength > sizeof(struct sockaddr_storage)) {
        return false;
    }
    struct vu_byte_queue_entry* entry = vu_byte_queue_push(backlog, front, data, length);
    if (entry == nullptr) {
        return false;
    }
    struct vm_libevent_udp_waiting* waiting = (struct vm_libevent_udp_waiting*)vu_byte_queue_record(backlog, entry);
    waiting->completion = completion;
    memcpy(&waiting->address, address, addressLength);
    // Kept because the storage is larger than an IPv4 or IPv6 address, and the later send needs
    // the real length.
    waiting->addressLength = addressLength;
    return true;
}

struct vm_libevent_udp_waiting* vm_libevent_udp_backlog_head(struct vu_byte_queue* backlog, const uint8_t** data,
                                                             uint16_t* length)
{
    *data = vu_byte_queue_data(backlog, backlog->head);
    *length = (uint16_t)backlog->head->length;
    return (struct vm_libevent_udp_waiting*)vu_byte_queue_record(backlog, backlog->head);
}
