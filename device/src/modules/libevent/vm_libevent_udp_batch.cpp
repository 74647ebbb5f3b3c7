/*
 * Reads up to 16 messages with one recvmmsg into a single mapped block, then hands them out one
 * datagram at a time. Fill points the headers at the slots and records the count and segment
 * sizes; take moves a cursor of message and offset until pending turns false. Filling again
 * overwrites the slots, so drain the batch first and finish with the pointers take returned.
 */
#include "vm_libevent_udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/mman.h>

// Mapped rather than allocated: a fresh mapping takes memory only for the
// pages datagrams land in, one a slot for small ones.
static const size_t BATCH_BYTES =
    sizeof(struct vm_libevent_udp_batch) + (size_t)VM_LIBEVENT_UDP_BATCH * VM_LIBEVENT_UDP_BATCH_SLOT_MAX;

struct vm_libevent_udp_batch* vm_libevent_udp_batch_new(void)
{
    // Anonymous memory starts zeroed, so a new batch has count and next at 0 and is not pending.
    void* memory = mmap(nullptr, BATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : (struct vm_libevent_udp_batch*)memory;
}

void vm_libevent_udp_batch_free(struct vm_libevent_udp_batch* batch)
{
    if (batch != nullptr) {
        munmap(batch, BATCH_BYTES);
    }
}

bool vm_libevent_udp_batch_enable_gro(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

static uint8_t* slot(struct vm_libevent_udp_batch* batch, unsigned i)
{
    // The slots start right behind the struct: slot 2 lies 131072 bytes past its end.
    return (uint8_t*)(batch + 1) + (size_t)i * VM_LIBEVENT_UDP_BATCH_SLOT_MAX;
}

// The size of the datagrams a coalesced message carries, 0 for a single one.
static uint16_t segment_size(struct msghdr* header)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            // Copied out because control data is not guaranteed to be aligned for an int.
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            // A size outside 1 to 65535 does not fit the field's meaning, so the message counts as
            // one datagram.
            return size > 0 && size <= 0xFFFF ? (uint16_t)size : 0;
        }
    }
    return 0;
}

int vm_libevent_udp_batch_fill(struct vm_libevent_udp_batch* batch, int fd)
{
    for (unsigned i = 0; i < VM_LIBEVENT_UDP_BATCH; i++) {
        batch->iov[i].iov_base = slot(batch, i);
        batch->iov[i].iov_len = VM_LIBEVENT_UDP_BATCH_SLOT_MAX;
        struct msghdr* header = &batch->messages[i].msg_hdr;
        // Rebuilt on each fill, because the kernel overwrites the name length, control length and
        // flags.
        memset(header, 0, sizeof(*header));
        header->msg_name = &batch->addresses[i];
        header->msg_namelen = sizeof(batch->addresses[i]);
        header->msg_iov = &batch->iov[i];
        header->msg_iovlen = 1;
        header->msg_control = batch->control[i].bytes;
        header->msg_controllen = sizeof(batch->control[i].bytes);
    }
    // Cleared before the read, so a failed one leaves the batch empty instead of pending on old
    // messages.
    vm_libevent_udp_batch_clear(batch);
    int received = recvmmsg(fd, batch->messages, VM_LIBEVENT_UDP_BATCH, MSG_DONTWAIT, nullptr);
    if (received > 0) {
        batch->count = (unsigned)received;
        for (int i = 0; i < received; i++) {
            batch->segment[i] = segment_size(&batch->messages[i].msg_hdr);
        }
    }
    return received;
}

bool vm_libevent_udp_batch_pending(const struct vm_libevent_udp_batch* batch)
{
    return batch->next < batch->count;
}

void vm_libevent_udp_batch_clear(struct vm_libevent_udp_batch* batch)
{
    batch->count = 0;
    batch->next = 0;
    batch->offset = 0;
}

const uint8_t* vm_libevent_udp_batch_take(struct vm_libevent_udp_batch* batch, size_t* length,
                                          const struct sockaddr_storage** source, bool* truncated)
{
    unsigned i = batch->next;
    const struct mmsghdr* m = &batch->messages[i];
    size_t total = m->msg_len;
    size_t segment = batch->segment[i];
    size_t start = batch->offset;
    // The last piece may be shorter: 3000 bytes with segment 1200 come out as 1200, 1200 and 600.
    size_t n = segment == 0 || total - start <= segment ? total - start : segment;
    *source = &batch->addresses[i];
    *truncated = (m->msg_hdr.msg_flags & MSG_TRUNC) != 0;
    *length = n;
    batch->offset = start + n;
    // An empty datagram has total 0 and passes here at once, so it too is handed out once and the
    // cursor moves on.
    if (batch->offset >= total) {
        batch->next++;
        batch->offset = 0;
    }
    // Uses the index and start saved above, since the cursor may already be on the next message.
    return slot(batch, i) + start;
}
