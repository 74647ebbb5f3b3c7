#include "vm_libevent_udp_batch.h"

#include <string.h>
#include <sys/mman.h>

// Mapped rather than allocated: a fresh mapping takes memory only for the
// pages datagrams land in, where an allocator may clear all 64 KiB of slots.
static const size_t BATCH_BYTES =
    sizeof(struct vm_libevent_udp_batch) + (size_t)VM_LIBEVENT_UDP_BATCH * VM_LIBEVENT_UDP_BATCH_SLOT_MAX;

struct vm_libevent_udp_batch* vm_libevent_udp_batch_new(void)
{
    void* memory = mmap(nullptr, BATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : (struct vm_libevent_udp_batch*)memory;
}

void vm_libevent_udp_batch_free(struct vm_libevent_udp_batch* batch)
{
    if (batch != nullptr) {
        munmap(batch, BATCH_BYTES);
    }
}

static uint8_t* slot(struct vm_libevent_udp_batch* batch, unsigned i)
{
    return (uint8_t*)(batch + 1) + (size_t)i * VM_LIBEVENT_UDP_BATCH_SLOT_MAX;
}

int vm_libevent_udp_batch_fill(struct vm_libevent_udp_batch* batch, const struct vm_libevent_udp_socket* owner,
                               int fd)
{
    for (unsigned i = 0; i < VM_LIBEVENT_UDP_BATCH; i++) {
        batch->iov[i].iov_base = slot(batch, i);
        batch->iov[i].iov_len = VM_LIBEVENT_UDP_BATCH_SLOT_MAX;
        memset(&batch->messages[i], 0, sizeof(batch->messages[i]));
        batch->messages[i].msg_hdr.msg_name = &batch->addresses[i];
        batch->messages[i].msg_hdr.msg_namelen = sizeof(batch->addresses[i]);
        batch->messages[i].msg_hdr.msg_iov = &batch->iov[i];
        batch->messages[i].msg_hdr.msg_iovlen = 1;
    }
    batch->owner = owner;
    batch->count = 0;
    batch->next = 0;
    int received = recvmmsg(fd, batch->messages, VM_LIBEVENT_UDP_BATCH, MSG_DONTWAIT, nullptr);
    if (received > 0) {
        batch->count = (unsigned)received;
    }
    return received;
}

const uint8_t* vm_libevent_udp_batch_take(struct vm_libevent_udp_batch* batch, size_t* length,
                                          const struct sockaddr_storage** source, bool* truncated)
{
    unsigned i = batch->next++;
    const struct mmsghdr* m = &batch->messages[i];
    *length = m->msg_len;
    *source = &batch->addresses[i];
    *truncated = (m->msg_hdr.msg_flags & MSG_TRUNC) != 0;
    return slot(batch, i);
}
