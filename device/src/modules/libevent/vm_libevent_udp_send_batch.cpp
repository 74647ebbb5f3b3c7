/*
 * Collects datagrams from several sockets in one mapped block and hands them to the kernel in as
 * few calls as the sockets' modes allow. Adding copies a datagram into the next slot; flushing
 * cuts the entries into runs of one descriptor, has each run planned and laid out as messages, and
 * sends them. A failed message is dropped, makes the run be laid out again in a lower mode, or
 * ends the run for lack of room. Entries without room are marked by index and handed back once
 * every run is done, and only then is the batch empty again.
 */
#include "vm_libevent_udp_send_batch.h"

#include <platform/vp_log.h>
#include <udp_batch/velto_udp_batch_plan.h>
#include <util/vu_drops.h>

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/mman.h>

static const char* LOG_MODULE = "udp";

// Kernels without segmentation offload, or a route whose device cannot do
// it, answer a UDP_SEGMENT message with one of these.
static bool segmentation_refused(int e)
{
    return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP || e == ENOTSUP;
}

// The struct and its slots form one mapping, so the slots add 32 * 2048 = 65536 bytes. Mapping and
// unmapping must use this same size.
static const size_t BATCH_BYTES =
    sizeof(struct vm_libevent_udp_send_batch) + (size_t)VM_LIBEVENT_UDP_SEND_BATCH * VM_LIBEVENT_UDP_SEND_SLOT;

static int system_sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags)
{
    return sendmmsg(fd, messages, count, flags);
}

static ssize_t system_sendmsg(int fd, const struct msghdr* message, int flags)
{
    return sendmsg(fd, message, flags);
}

struct vm_libevent_udp_send_batch* vm_libevent_udp_send_batch_new(void)
{
    // Mapped: only the pages datagrams are written to take memory.
    void* memory = mmap(nullptr, BATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    struct vm_libevent_udp_send_batch* batch = (struct vm_libevent_udp_send_batch*)memory;
    // An anonymous mapping starts zeroed, so count and flushing are already 0 and only the calls
    // need setting.
    batch->calls.sendmmsg = &system_sendmmsg;
    batch->calls.sendmsg = &system_sendmsg;
    return batch;
}

void vm_libevent_udp_send_batch_free(struct vm_libevent_udp_send_batch* batch)
{
    if (batch != nullptr) {
        munmap(batch, BATCH_BYTES);
    }
}

static uint8_t* slot(struct vm_libevent_udp_send_batch* batch, unsigned i)
{
    // batch + 1 is the first byte after the struct; slot 3 starts 3 * 2048 = 6144 bytes beyond it.
    return (uint8_t*)(batch + 1) + (size_t)i * VM_LIBEVENT_UDP_SEND_SLOT;
}

bool vm_libevent_udp_send_batch_full(const struct vm_libevent_udp_send_batch* batch)
{
    return batch->count == VM_LIBEVENT_UDP_SEND_BATCH;
}

bool vm_libevent_udp_send_batch_add(struct vm_libevent_udp_send_batch* batch, int fd, uint8_t* mode, void* owner,
                                    uint8_t tag, const struct sockaddr* address, socklen_t addressLength,
                                    const uint8_t* data, size_t length)
{
    // Everything is checked before count moves, so a refusal leaves the batch unchanged. An entry
    // added during a flush would be lost when the flush sets count to 0.
    if (length > VM_LIBEVENT_UDP_SEND_SLOT || vm_libevent_udp_send_batch_full(batch) || batch->flushing ||
        addressLength > sizeof(struct sockaddr_storage)) {
        return false;
    }
    unsigned i = batch->count++;
    struct vm_libevent_udp_send_entry* entry = &batch->entries[i];
    entry->fd = fd;
    // Kept as a pointer, so a mode lowered during a flush stays lowered for the socket's later
    // batches. It must remain valid until the entry is flushed.
    entry->mode = mode;
    entry->owner = owner;
    entry->tag = tag;
    memcpy(&entry->address, address, addressLength);
    entry->addressLength = addressLength;
    entry->length = (uint16_t)length;
    memcpy(slot(batch, i), data, length);
    return true;
}

// Lays out the messages of the entries [first, end) of one socket as the
// plan cuts them for its mode; their number. The plan's entries are counted
// from the start of the batch.
static unsigned build_messages(struct vm_libevent_udp_send_batch* batch, unsigned first, unsigned end, uint8_t mode)
{
    unsigned count = (unsigned)velto_udp_batch_plan(&batch->datagrams[first], end - first,
                                                    mode == VM_LIBEVENT_UDP_SEND_SEGMENTS, batch->plan);
    for (unsigned k = 0; k < count; k++) {
        struct velto_udp_batch_message* message = &batch->plan[k];
        // The plan counts from the start of the run: for a run starting at entry 5, its message at
        // 2 becomes entry 7. iov and entries are indexed by that, messages and control by k.
        message->first += first;
        struct msghdr* header = &batch->messages[k].msg_hdr;
        memset(header, 0, sizeof(*header));
        header->msg_name = &batch->entries[message->first].address;
        header->msg_namelen = batch->entries[message->first].addressLength;
        // The iov elements of neighbouring entries are adjacent, so a message of three datagrams
        // starting at entry 5 takes iov[5] to iov[7] without copying.
        header->msg_iov = &batch->iov[message->first];
        header->msg_iovlen = message->count;
        // A message with segment size 0 carries no control data and goes out as an ordinary
        // datagram.
        if (message->segmentSize != 0) {
            memset(&batch->control[k], 0, sizeof(batch->control[k]));
            header->msg_control = batch->control[k].bytes;
            header->msg_controllen = sizeof(batch->control[k].bytes);
            struct cmsghdr* cmsg = CMSG_FIRSTHDR(header);
            cmsg->cmsg_level = SOL_UDP;
            cmsg->cmsg_type = UDP_SEGMENT;
            cmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t segment = (uint16_t)message->segmentSize;
            memcpy(CMSG_DATA(cmsg), &segment, sizeof(segment));
        }
    }
    return count;
}

bool vm_libevent_udp_no_room(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

static void log_dropped(int e, size_t datagrams)
{
    vu_drops_count(vm_libevent_udp_no_room(e) ? VU_DROP_UDP_SEND_REFUSED : VU_DROP_UDP_SEND_FAILED, datagrams);
    if (vm_libevent_udp_no_room(e) || e == EADDRNOTAVAIL || e == EAFNOSUPPORT ||
        e == ENETUNREACH || e == EHOSTUNREACH || e == ECONNRESET || e == ECONNREFUSED || e == EINVAL) {
        VP_LOG_TRACE(LOG_MODULE, "Dropping %d udp packets, they will be retransmitted later (%d) %s", (int)datagrams,
                     e, strerror(e));
    } else {
        VP_LOG_ERROR(LOG_MODULE, "unexpected sendmmsg status (%i) '%s'", e, strerror(e));
    }
}

// Sends the entries [first, end), which all belong to one socket. When the
// kernel has no room, that entry and the rest of the run are marked in
// `noRoom` and not tried; true then.
static bool send_run(struct vm_libevent_udp_send_batch* batch, unsigned first, unsigned end, bool* noRoom)
{
    int fd = batch->entries[first].fd;
    uint8_t* mode = batch->entries[first].mode;
    unsigned count = build_messages(batch, first, end, *mode);
    unsigned sent = 0;
    // Each pass sends a message or more, drops one, or lowers the mode.
    while (sent < count) {
        struct msghdr* header = &batch->messages[sent].msg_hdr;
        int result;
        if (*mode == VM_LIBEVENT_UDP_SEND_SINGLE) {
            // sendmsg returns a byte count, which may be 0 for an empty datagram; it is turned
            // into one message sent, the unit sendmmsg reports.
            result = batch->calls.sendmsg(fd, header, 0) < 0 ? -1 : 1;
        } else {
            result = batch->calls.sendmmsg(fd, &batch->messages[sent], count - sent, 0);
        }
        if (result > 0) {
            // sendmmsg may take only part of the messages. The next pass starts at the first one
            // left, so an error always belongs to plan[sent].
            sent += (unsigned)result;
            continue;
        }
        // Saved first, since the logging calls below may change errno.
        int e = errno;
        unsigned from = (unsigned)batch->plan[sent].first;
        if (vm_libevent_udp_no_room(e)) {
            // In a run of entries 4 to 9, a message starting at entry 6 that finds no room marks 6
            // to 9; 4 and 5 are already gone.
            for (unsigned i = from; i < end; i++) {
                noRoom[i] = true;
            }
            return true;
        }
        // Only a message that asked for segmentation can blame it: EINVAL on a plain one drops
        // that message and keeps the mode.
        if (*mode == VM_LIBEVENT_UDP_SEND_SEGMENTS && batch->plan[sent].segmentSize != 0 && segmentation_refused(e)) {
            VP_LOG_INFO(LOG_MODULE, "UDP segmentation refused (%d) %s, sending a message per datagram", e,
                        strerror(e));
            *mode = VM_LIBEVENT_UDP_SEND_MMSG;
        } else if (*mode != VM_LIBEVENT_UDP_SEND_SINGLE && e == ENOSYS) {
            VP_LOG_INFO(LOG_MODULE, "sendmmsg is missing, sending one datagram per call");
            *mode = VM_LIBEVENT_UDP_SEND_SINGLE;
        } else {
            // msg_iovlen is the number of datagrams in the message, so losing a segmented message
            // of five counts five drops.
            log_dropped(e, header->msg_iovlen);
            sent++;
            continue;
        }
        // The rest again, laid out for the new mode.
        count = build_messages(batch, from, end, *mode);
        sent = 0;
    }
    return false;
}

static bool contains(const int* fds, unsigned count, int fd)
{
    for (unsigned i = 0; i < count; i++) {
        if (fds[i] == fd) {
            return true;
        }
    }
    return false;
}

// Hands back what the kernel had no room for, the newest first.
static void give_back(struct vm_libevent_udp_send_batch* batch, const bool* noRoom,
                      vm_libevent_udp_send_refused handler)
{
    // Testing before the decrement lets the unsigned index reach 0 and skips the loop for an empty
    // batch. Newest first means that a handler putting each datagram at the front of a queue ends
    // up with the original order.
    for (unsigned i = batch->count; i-- > 0;) {
        if (!noRoom[i]) {
            continue;
        }
        const struct vm_libevent_udp_send_entry* entry = &batch->entries[i];
        if (handler != nullptr) {
            // The data and address point into the batch, whose slots later adds overwrite, so the
            // handler must copy what it keeps. flushing is still set here: an add from the handler
            // returns false and a nested flush does nothing.
            handler(entry->owner, entry->tag, (const struct sockaddr*)&entry->address, entry->addressLength,
                    slot(batch, i), entry->length);
        } else {
            log_dropped(EAGAIN, 1);
        }
    }
}

void vm_libevent_udp_send_batch_flush(struct vm_libevent_udp_send_batch* batch, vm_libevent_udp_send_refused refused)
{
    if (batch->flushing) {
        return;
    }
    batch->flushing = 1;
    for (unsigned i = 0; i < batch->count; i++) {
        const struct vm_libevent_udp_send_entry* entry = &batch->entries[i];
        // Filled for the whole batch once; a run laid out again for a lower mode reuses these.
        batch->iov[i].iov_base = slot(batch, i);
        batch->iov[i].iov_len = entry->length;
        batch->datagrams[i] = {entry->length, &entry->address, entry->addressLength};
    }
    bool noRoom[VM_LIBEVENT_UDP_SEND_BATCH] = {};
    // The sockets the kernel had no room for: their later runs are not tried.
    int full[VM_LIBEVENT_UDP_SEND_BATCH];
    unsigned fullCount = 0;
    unsigned first = 0;
    while (first < batch->count) {
        int fd = batch->entries[first].fd;
        unsigned end = first + 1;
        // Only neighbours are joined: descriptors 7, 7, 9, 7 give the runs [0, 2), [2, 3) and [3,
        // 4). If the first finds no room, entry 3 is marked without a call, while 9 is still
        // tried.
        while (end < batch->count && batch->entries[end].fd == fd) {
            end++;
        }
        if (contains(full, fullCount, fd)) {
            for (unsigned i = first; i < end; i++) {
                noRoom[i] = true;
            }
        } else if (send_run(batch, first, end, noRoom)) {
            full[fullCount++] = fd;
        }
        first = end;
    }
    // Must come before count is cleared, because it walks the entries up to count.
    give_back(batch, noRoom, refused);
    batch->count = 0;
    batch->flushing = 0;
}
