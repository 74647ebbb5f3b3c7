#include "vm_libevent_udp_send.h"

#include "vm_libevent_udp_send_batch.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>
#include <util/vu_drops.h>
#include <util/vu_ip.h>

#include <event2/event.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

static const char* LOG_MODULE = "udp";


// Who a held datagram belongs to, should the kernel have no room for it: a
// try-send's goes back to its sender, one sent with a completion waits in
// the socket's backlog.
enum {
    HELD_FOR_TRY_SEND = 0,
    HELD_FOR_SEND = 1,
};

// What became of a datagram handed to a socket.
enum sent_as {
    SENT_TAKEN,    // the kernel took it
    SENT_HELD,     // in the turn's batch
    SENT_NO_ROOM,  // nothing taken: no room now, or behind what had none
    SENT_FAILED,   // refused for another reason
};

// The shared state whose turn runs on this thread, if any.
static thread_local struct vm_libevent_shared* turnOf = nullptr;

static uint64_t hold_us(const struct vm_libevent_shared* shared)
{
    return shared->holdUs != 0 ? shared->holdUs : VM_LIBEVENT_UDP_HOLD_US;
}

// The socket is in a burst while its receiver is likely still busy with what
// it sent last: that went out within the hold time, or the worker has not
// slept since, kept busy by what came in meanwhile. A worker that does not
// get to sleep is the slowest stage of the path: what a datagram sent ahead
// alone brings back would wait for the worker anyway, and the send costs a
// system call.
static bool in_burst(const struct vm_libevent_udp_socket* s, uint64_t now)
{
    return now - s->sentAt < hold_us(s->shared) || s->sentAt > s->shared->wokeAt;
}

static struct vm_libevent_udp_socket* impl(struct vp_udp_socket* s)
{
    return reinterpret_cast<struct vm_libevent_udp_socket*>(s);
}

static void count_no_room(size_t datagrams)
{
    vu_drops_count(VU_DROP_UDP_SEND_REFUSED, datagrams);
    VP_LOG_TRACE(LOG_MODULE, "Dropped %d udp packets, the socket had no room and its backlog is full",
                 (int)datagrams);
}

static vc_error send_failed(int e)
{
    if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT || e == ENETUNREACH || e == EHOSTUNREACH || e == ECONNRESET ||
        e == ECONNREFUSED || e == EINVAL) {
        VP_LOG_TRACE(LOG_MODULE, "expected sendto status: (%i) '%s'", e, "");
    } else {
        VP_LOG_ERROR(LOG_MODULE, "unexpected sendto status (%i) '%s'", e, "");
    }
    return VC_EC_FAILED_TO_SEND_PACKET;
}

static void write_ready(evutil_socket_t, short, void* userData)
{
    struct vm_libevent_udp_socket* s = (struct vm_libevent_udp_socket*)userData;
    vm_libevent_mark_ready(s->shared, &s->writable, &s->sendWaitCompletion);
}

// Asks for the socket's write event; false when libevent cannot give it.
static bool want_writable(struct vm_libevent_udp_socket* s)
{
    if (s->writeEvent == nullptr) {
        s->writeEvent = event_new(s->shared->eventBase, s->sock, EV_WRITE, &write_ready, s);
    }
    return s->writeEvent != nullptr && event_add(s->writeEvent, nullptr) == 0;
}

// Keeps a datagram the kernel had no room for until the socket is writable,
// behind what waits already or, with `front`, ahead of it; false when the
// backlog has no room either.
static bool keep_for_room(struct vm_libevent_udp_socket* s, bool front, const struct sockaddr* address,
                          socklen_t addressLength, const uint8_t* data, uint16_t length,
                          struct vp_completion_event* completion)
{
    if (s->aborted || !want_writable(s) ||
        !vm_libevent_udp_backlog_push(&s->backlog, front, address, addressLength, data, length, completion)) {
        return false;
    }
    if (!vu_llist_node_in_list(&s->backlogNode)) {
        vu_llist_append(&s->shared->backlogged, &s->backlogNode, s);
    }
    return true;
}

// Ends the backlog: each datagram in it is dropped and counted, its sender
// told with `ec`.
static void drop_backlog(struct vm_libevent_udp_socket* s, vc_error ec)
{
    if (!vu_byte_queue_empty(&s->backlog)) {
        count_no_room(s->backlog.count);
    }
    while (!vu_byte_queue_empty(&s->backlog)) {
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        struct vp_completion_event* completion = vm_libevent_udp_backlog_head(&s->backlog, &data, &length)->completion;
        vu_byte_queue_pop_front(&s->backlog);
        if (completion != nullptr) {
            vp_completion_event_resolve(completion, ec);
        }
    }
    if (vu_llist_node_in_list(&s->backlogNode)) {
        vu_llist_erase_node(&s->backlogNode);
    }
}

// A held datagram the kernel had no room for when the batch went out.
static void batch_refused(void* owner, uint8_t tag, const struct sockaddr* address, socklen_t addressLength,
                          const uint8_t* data, uint16_t length)
{
    struct vm_libevent_udp_socket* s = (struct vm_libevent_udp_socket*)owner;
    s->refusals++;
    if (tag == HELD_FOR_TRY_SEND) {
        s->sendRefused = 1;
        if (s->giveBack != nullptr) {
            s->giveBack(s->giveBackOwner, data, length);
            return;
        }
    } else if (keep_for_room(s, true, address, addressLength, data, length, nullptr)) {
        return;
    }
    count_no_room(1);
}

static void flush_sends(struct vm_libevent_shared* shared)
{
    struct vm_libevent_udp_send_batch* batch = shared->udpSendBatch;
    if (batch == nullptr || batch->count == 0 || batch->flushing) {
        return;
    }
    uint64_t now = vm_libevent_now_us();
    for (unsigned i = 0; i < batch->count; i++) {
        struct vm_libevent_udp_socket* s = (struct vm_libevent_udp_socket*)batch->entries[i].owner;
        s->held = 0;
        s->sentAt = now;
    }
    vm_libevent_udp_send_batch_flush(batch, &batch_refused);
}

// The worker has been busy without a sleep for many of its receivers'
// wake-ups: it is the slowest stage of the path, and what it holds waits
// until it runs out of events or the batch is full.
static bool worker_busy(const struct vm_libevent_shared* shared, uint64_t now)
{
    return now - shared->wokeAt >= VM_LIBEVENT_UDP_BUSY_HOLDS * hold_us(shared);
}

static bool held_too_long(const struct vm_libevent_shared* shared, uint64_t now)
{
    const struct vm_libevent_udp_send_batch* batch = shared->udpSendBatch;
    return batch != nullptr && batch->count > 0 && now - shared->heldSince >= hold_us(shared) &&
           !worker_busy(shared, now);
}

// Flushes the batch; whether the datagram of a send must now stay behind
// ones the kernel had no room for.
static bool flush_for(struct vm_libevent_udp_socket* s, uint8_t tag)
{
    unsigned refusals = s->refusals;
    flush_sends(s->shared);
    return s->refusals != refusals ||
           (tag == HELD_FOR_TRY_SEND ? s->sendRefused != 0 : !vu_byte_queue_empty(&s->backlog));
}

// Sends one datagram now, with the batch's calls when there is a batch, so
// that a test that stands in for the kernel there sees every send.
static bool send_now(struct vm_libevent_udp_socket* s, const struct sockaddr* address, socklen_t addressLength,
                     const uint8_t* data, uint16_t length)
{
    struct iovec iov = {(void*)data, length};
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = (void*)address;
    message.msg_namelen = addressLength;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    struct vm_libevent_udp_send_batch* batch = s->shared->udpSendBatch;
    return (batch != nullptr ? batch->calls.sendmsg(s->sock, &message, 0) : sendmsg(s->sock, &message, 0)) >= 0;
}

static struct vm_libevent_udp_send_batch* send_batch(struct vm_libevent_shared* shared)
{
    if (shared->udpSendBatch == nullptr) {
        shared->udpSendBatch = vm_libevent_udp_send_batch_new();
    }
    return shared->udpSendBatch;
}

// Sends the datagram now or, when `mayHold` and the socket is in a burst,
// holds it in the turn's batch (see the header). *error is set on
// SENT_FAILED.
static enum sent_as send_or_hold(struct vm_libevent_udp_socket* s, uint8_t tag, bool mayHold,
                                 const struct sockaddr_storage* address, socklen_t addressLength,
                                 const uint8_t* buffer, uint16_t bufferSize, int* error)
{
    struct vm_libevent_shared* shared = s->shared;
    bool inTurn = mayHold && s->batched && turnOf == shared;
    uint64_t now = vm_libevent_now_us();
    // Nothing overtakes what the socket holds, and nothing waits too long.
    if (((s->held > 0 && !inTurn) || held_too_long(shared, now)) && flush_for(s, tag)) {
        return SENT_NO_ROOM;
    }
    struct vm_libevent_udp_send_batch* batch = inTurn ? send_batch(shared) : nullptr;
    if (batch != nullptr && (s->held > 0 || in_burst(s, now))) {
        if (vm_libevent_udp_send_batch_full(batch) && flush_for(s, tag)) {
            return SENT_NO_ROOM;
        }
        if (vm_libevent_udp_send_batch_add(batch, s->sock, &s->sendMode, s, tag, (const struct sockaddr*)address,
                                           addressLength, buffer, bufferSize)) {
            if (batch->count == 1) {
                shared->heldSince = now;
            }
            s->held++;
            return SENT_HELD;
        }
        // Larger than a slot: alone, behind what the batch holds.
        if (flush_for(s, tag)) {
            return SENT_NO_ROOM;
        }
    }
    s->sentAt = now;
    if (send_now(s, (const struct sockaddr*)address, addressLength, buffer, bufferSize)) {
        return SENT_TAKEN;
    }
    *error = errno;
    return vm_libevent_udp_no_room(*error) ? SENT_NO_ROOM : SENT_FAILED;
}

// Sends the backlog of a socket that became writable, in order, until the
// kernel has no room again.
static void send_backlog(struct vm_libevent_udp_socket* s)
{
    while (!vu_byte_queue_empty(&s->backlog)) {
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        const struct vm_libevent_udp_waiting* waiting = vm_libevent_udp_backlog_head(&s->backlog, &data, &length);
        vc_error ec = VC_EC_OK;
        if (!send_now(s, (const struct sockaddr*)&waiting->address, waiting->addressLength, data, length)) {
            int e = errno;
            if (vm_libevent_udp_no_room(e)) {
                if (!want_writable(s)) {
                    drop_backlog(s, VC_EC_FAILED_TO_SEND_PACKET);
                }
                return;
            }
            ec = send_failed(e);
        }
        struct vp_completion_event* completion = waiting->completion;
        vu_byte_queue_pop_front(&s->backlog);
        if (completion != nullptr) {
            vp_completion_event_resolve(completion, ec);
        }
    }
    s->sentAt = vm_libevent_now_us();
    vu_llist_erase_node(&s->backlogNode);
}

void vm_libevent_udp_turn_begin(void* data)
{
    struct vm_libevent_shared* shared = (struct vm_libevent_shared*)data;
    turnOf = shared;
    VU_LLIST_FOREACH(struct vm_libevent_udp_socket, s, &shared->backlogged) {
        velto_device_threads_mutex_lock(shared->lock);
        bool writable = s->writable;
        s->writable = false;
        velto_device_threads_mutex_unlock(shared->lock);
        if (writable) {
            send_backlog(s);
        }
    }
}

void vm_libevent_udp_turn_end(void* data, bool more)
{
    struct vm_libevent_shared* shared = (struct vm_libevent_shared*)data;
    // With events still ready the turn that follows at once may add to the
    // batch, as long as its first datagram has not waited a wake-up's time
    // or the worker is busy.
    if (!more || held_too_long(shared, vm_libevent_now_us())) {
        flush_sends(shared);
    }
    turnOf = nullptr;
}

void vm_libevent_udp_send_stop(struct vm_libevent_udp_socket* s)
{
    s->giveBack = nullptr;
    if (s->held > 0) {
        flush_sends(s->shared);
    }
    if (s->writeEvent != nullptr) {
        event_del(s->writeEvent);
    }
    struct vp_completion_event* completion = vm_libevent_take_completion(s->shared, &s->sendWaitCompletion);
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
    }
    drop_backlog(s, VC_EC_ABORTED);
}

void vm_libevent_udp_send_free(struct vm_libevent_udp_socket* s)
{
    if (s->writeEvent != nullptr) {
        // From another thread: waits for a write callback the worker is running.
        event_free(s->writeEvent);
        s->writeEvent = nullptr;
    }
}

// The destination in the socket's family; false (logged) when it has none.
static bool fit_destination(const struct vm_libevent_udp_socket* s, const struct vp_udp_endpoint* endpoint,
                            uint16_t size, struct sockaddr_storage* address, socklen_t* addressLength)
{
    struct vp_ip_address ip = endpoint->ip;
    if (s->type == 1 && ip.type == VP_IPV4) {
        vu_ip_convert_v4_to_v4_mapped(&endpoint->ip, &ip);
    } else if (s->type == 0 && ip.type == VP_IPV6) {
        if (!vu_ip_is_v4_mapped(&ip)) {
            VP_LOG_ERROR(LOG_MODULE, "Cannot send ipv6 packets on an ipv4 socket.");
            return false;
        }
        vu_ip_convert_v4_mapped_to_v4(&endpoint->ip, &ip);
    }
    if (vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
        VP_LOG_TRACE(LOG_MODULE, "Sending packet of size %d, to %s, port %d", size, vu_ip_to_string(&ip),
                     endpoint->port);
    }
    *addressLength = vm_libevent_to_sockaddr(&ip, endpoint->port, address);
    return true;
}

void vm_libevent_udp_async_send_to(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                                   const uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted || s->sock == -1) {
        VP_LOG_ERROR(LOG_MODULE, "send to called on aborted socket");
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    struct sockaddr_storage address;
    socklen_t addressLength = 0;
    if (!fit_destination(s, endpoint, bufferSize, &address, &addressLength)) {
        vp_completion_event_resolve(completion, VC_EC_FAILED_TO_SEND_PACKET);
        return;
    }
    if (vu_byte_queue_empty(&s->backlog)) {
        int e = 0;
        enum sent_as outcome = send_or_hold(s, HELD_FOR_SEND, true, &address, addressLength, buffer, bufferSize, &e);
        if (outcome == SENT_TAKEN || outcome == SENT_HELD) {
            vp_completion_event_resolve(completion, VC_EC_OK);
            return;
        }
        if (outcome == SENT_FAILED) {
            vp_completion_event_resolve(completion, send_failed(e));
            return;
        }
    }
    // No room, now or for what came before it: it waits, and completes once sent.
    if (!keep_for_room(s, false, (const struct sockaddr*)&address, addressLength, buffer, bufferSize, completion)) {
        count_no_room(1);
        vp_completion_event_resolve(completion, VC_EC_FAILED_TO_SEND_PACKET);
    }
}

vc_error vm_libevent_udp_try_send_to(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                                     const uint8_t* buffer, uint16_t bufferSize)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted || s->sock == -1) {
        return VC_EC_ABORTED;
    }
    if (s->sendRefused) {
        return VC_EC_AGAIN;
    }
    struct sockaddr_storage address;
    socklen_t addressLength = 0;
    if (!fit_destination(s, endpoint, bufferSize, &address, &addressLength)) {
        return VC_EC_FAILED_TO_SEND_PACKET;
    }
    int e = 0;
    switch (send_or_hold(s, HELD_FOR_TRY_SEND, s->giveBack != nullptr, &address, addressLength, buffer, bufferSize,
                         &e)) {
        case SENT_TAKEN: return VC_EC_OK;
        case SENT_HELD: return VC_EC_OPERATION_STARTED;
        case SENT_NO_ROOM: s->sendRefused = 1; return VC_EC_AGAIN;
        case SENT_FAILED: break;
    }
    return send_failed(e);
}

void vm_libevent_udp_async_send_wait(struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted || s->sock == -1) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    if (!s->sendRefused) {
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }
    // Cleared before the wait: a datagram refused after the socket became
    // writable again sets it anew and waits once more.
    s->sendRefused = 0;
    if (!vm_libevent_put_completion(s->shared, &s->sendWaitCompletion, completion)) {
        return;
    }
    if (!want_writable(s)) {
        completion = vm_libevent_take_completion(s->shared, &s->sendWaitCompletion);
        if (completion != nullptr) {
            vp_completion_event_resolve(completion, VC_EC_OUT_OF_MEMORY);
        }
    }
}

void vm_libevent_udp_set_give_back(struct vp_udp_socket* sock, vp_udp_give_back_handler handler, void* owner)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted) {
        return;
    }
    s->giveBack = handler;
    s->giveBackOwner = owner;
}
