/*
 * Runs TCP connections on libevent bufferevents, with at most one connect, one read and one write
 * pending per socket. An operation parks its completion in a slot, and a libevent callback, an
 * immediate failure or an abort takes it out again and resolves it. Received bytes stay in the
 * bufferevent until a read asks for them. A connect has to come before reads and writes, because
 * it installs the callbacks that finish them.
 */
#include "vm_libevent.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <sys/socket.h>

static const char* LOG_MODULE = "tcp";

struct vm_libevent_tcp_socket {
    // Borrowed from the module, not freed with the socket, so it must outlive every socket made
    // from it.
    struct vm_libevent_shared* shared;
    struct bufferevent* bev;
    // The pending slots are guarded by the shared lock.
    struct vp_completion_event* writeCompletion;
    struct vp_completion_event* readCompletion;
    // The caller's memory, filled in by tcp_read_cb. The buffer and readLength must stay valid
    // until the read's completion is resolved, and mean nothing while readCompletion is null.
    void* readBuffer;
    size_t readBufferSize;
    size_t* readLength;
    struct vp_completion_event* connectCompletion;
    // Set once by tcp_abort and not cleared: later connects, writes and reads are answered with
    // VC_EC_ABORTED.
    bool aborted;
};

static struct vm_libevent_tcp_socket* impl(struct vp_tcp_socket* s)
{
    return reinterpret_cast<struct vm_libevent_tcp_socket*>(s);
}

// Emptying the slot decides who resolves: when a callback and an abort race for it, the later one
// gets null, which resolve skips, so a completion is not resolved twice.
static struct vp_completion_event* take(struct vm_libevent_tcp_socket* s, struct vp_completion_event** slot)
{
    return vm_libevent_take_completion(s->shared, slot);
}

static void resolve(struct vp_completion_event* completion, vc_error ec)
{
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, ec);
    }
}

static void tcp_read_cb(struct bufferevent* bev, void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "tcp_bufferevent_event_read");
    struct vm_libevent_tcp_socket* s = (struct vm_libevent_tcp_socket*)userData;
    struct vp_completion_event* completion = nullptr;
    velto_device_threads_mutex_lock(s->shared->lock);
    // Without a pending read the bytes stay in the bufferevent's input, where the next
    // tcp_async_read finds them.
    if (s->readCompletion != nullptr) {
        size_t n = bufferevent_read(bev, s->readBuffer, s->readBufferSize);
        if (n > 0) {
            *s->readLength = n;
            completion = s->readCompletion;
            s->readCompletion = nullptr;
            // Reading stops until the next read asks for more, so a slow consumer holds the peer
            // back through TCP flow control instead of growing the input buffer.
            bufferevent_disable(bev, EV_READ);
        }
    }
    velto_device_threads_mutex_unlock(s->shared->lock);
    resolve(completion, VC_EC_OK);
}

static void tcp_write_cb(struct bufferevent* bev, void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "tcp_written_data");
    struct vm_libevent_tcp_socket* s = (struct vm_libevent_tcp_socket*)userData;
    // A write callback also counts as a sign of being connected; if the event callback has taken
    // the slot already, this does nothing.
    resolve(take(s, &s->connectCompletion), VC_EC_OK);
    // A write is complete when its last byte has left the output buffer for the kernel, which does
    // not mean that the peer has received it.
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        resolve(take(s, &s->writeCompletion), VC_EC_OK);
    }
}

static void tcp_event_cb(struct bufferevent*, short events, void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "bufferevent event %i", (int)events);
    struct vm_libevent_tcp_socket* s = (struct vm_libevent_tcp_socket*)userData;
    if (events & BEV_EVENT_CONNECTED) {
        resolve(take(s, &s->connectCompletion), VC_EC_OK);
    }
    // An end of stream takes precedence over an error reported in the same event, so waiters then
    // see VC_EC_EOF and not VC_EC_ABORTED.
    if (events & BEV_EVENT_EOF) {
        VP_LOG_TRACE(LOG_MODULE, "tcp_eof");
        resolve(take(s, &s->connectCompletion), VC_EC_EOF);
        resolve(take(s, &s->readCompletion), VC_EC_EOF);
    } else if (events & BEV_EVENT_ERROR) {
        VP_LOG_TRACE(LOG_MODULE, "tcp_error");
        resolve(take(s, &s->connectCompletion), VC_EC_ABORTED);
        resolve(take(s, &s->readCompletion), VC_EC_ABORTED);
    }
}

static vc_error tcp_create(struct vp_tcp* tcp, struct vp_tcp_socket** sock)
{
    VP_LOG_TRACE(LOG_MODULE, "tcp_create");
    struct vm_libevent_tcp_socket* s =
        (struct vm_libevent_tcp_socket*)vp_calloc(1, sizeof(struct vm_libevent_tcp_socket));
    if (s == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    s->shared = (struct vm_libevent_shared*)tcp->data;
    // No descriptor yet (-1): bufferevent_socket_connect opens one for the address's family, and
    // bufferevent_free closes it. The thread-safe option gives the bufferevent the lock that reads
    // and writes take below.
    s->bev = bufferevent_socket_new(s->shared->eventBase, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
    if (s->bev == nullptr) {
        vp_free(s);
        return VC_EC_OUT_OF_MEMORY;
    }
    *sock = reinterpret_cast<struct vp_tcp_socket*>(s);
    return VC_EC_OK;
}

// Ends what is pending but leaves the connection and the bufferevent in place; tcp_destroy
// releases them. A second call returns at once.
static void tcp_abort(struct vp_tcp_socket* sock)
{
    struct vm_libevent_tcp_socket* s = impl(sock);
    if (s->aborted) {
        return;
    }
    s->aborted = true;
    resolve(take(s, &s->connectCompletion), VC_EC_ABORTED);
    resolve(take(s, &s->readCompletion), VC_EC_ABORTED);
    resolve(take(s, &s->writeCompletion), VC_EC_ABORTED);
}

static void tcp_destroy(struct vp_tcp_socket* sock)
{
    struct vm_libevent_tcp_socket* s = impl(sock);
    bufferevent_disable(s->bev, EV_READ);
    // Pending completions are resolved while the socket's memory still exists, since nothing could
    // reach their slots afterwards.
    if (!s->aborted) {
        tcp_abort(sock);
    }
    // Freeing takes the bufferevent lock, so no callback is running afterwards.
    bufferevent_free(s->bev);
    vp_free(s);
}

static void tcp_async_connect(struct vp_tcp_socket* sock, const struct vp_ip_address* address, uint16_t port,
                              struct vp_completion_event* completion)
{
    VP_LOG_TRACE(LOG_MODULE, "tcp_async_connect");
    struct vm_libevent_tcp_socket* s = impl(sock);
    if (s->aborted) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    // The slot is filled before the connect starts, because the event loop's thread may report the
    // outcome before bufferevent_socket_connect returns.
    if (!vm_libevent_put_completion(s->shared, &s->connectCompletion, completion)) {
        return;
    }

    bufferevent_setcb(s->bev, &tcp_read_cb, &tcp_write_cb, &tcp_event_cb, s);
    struct sockaddr_storage a;
    socklen_t length = vm_libevent_to_sockaddr(address, port, &a);
    int status = bufferevent_enable(s->bev, EV_READ | EV_WRITE);
    if (status == 0) {
        status = bufferevent_socket_connect(s->bev, (struct sockaddr*)&a, (int)length);
    }
    if (status != 0) {
        // A callback may have reported the failure already; the slot is then empty and the
        // completion is left alone.
        resolve(take(s, &s->connectCompletion), VC_EC_UNKNOWN);
    }
}

static void tcp_async_write(struct vp_tcp_socket* sock, const void* data, size_t dataLength,
                            struct vp_completion_event* completion)
{
    struct vm_libevent_tcp_socket* s = impl(sock);
    if (s->aborted) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    // libevent also calls the write callback while the output is empty; the
    // data is queued under the bufferevent's lock, which the callback holds,
    // so the callback never sees the new completion without its data.
    bufferevent_lock(s->bev);
    // The bufferevent's lock comes first and the shared lock second, as in the callbacks, which
    // run with the former held. The opposite order could deadlock with them.
    velto_device_threads_mutex_lock(s->shared->lock);
    if (s->writeCompletion != nullptr) {
        velto_device_threads_mutex_unlock(s->shared->lock);
        bufferevent_unlock(s->bev);
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    s->writeCompletion = completion;
    velto_device_threads_mutex_unlock(s->shared->lock);
    // libevent copies the data into its output buffer, so the caller's buffer is not needed after
    // this call.
    bool queued = bufferevent_write(s->bev, data, dataLength) == 0;
    if (queued) {
        bufferevent_enable(s->bev, EV_WRITE);
    }
    bufferevent_unlock(s->bev);
    if (!queued) {
        resolve(take(s, &s->writeCompletion), VC_EC_UNKNOWN);
    }
}

static void tcp_async_read(struct vp_tcp_socket* sock, void* buffer, size_t bufferSize, size_t* readLength,
                           struct vp_completion_event* completion)
{
    VP_LOG_TRACE(LOG_MODULE, "tcp_async_read");
    struct vm_libevent_tcp_socket* s = impl(sock);
    if (s->aborted) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    bool done = false;
    // Holding the bufferevent's lock from the look at the input to the parking of the completion
    // keeps tcp_read_cb out in between; otherwise it could run for new bytes, find no reader, and
    // leave this read waiting beside them.
    bufferevent_lock(s->bev);
    velto_device_threads_mutex_lock(s->shared->lock);
    if (s->readCompletion != nullptr) {
        velto_device_threads_mutex_unlock(s->shared->lock);
        bufferevent_unlock(s->bev);
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    // Bytes left from earlier are served at once. If 1500 arrived for a 1000-byte buffer, the
    // first read gets 1000 and the next one the other 500 without waiting for an event.
    size_t n = bufferevent_read(s->bev, buffer, bufferSize);
    if (n > 0) {
        *readLength = n;
        bufferevent_disable(s->bev, EV_READ);
        done = true;
    } else {
        s->readCompletion = completion;
        s->readBuffer = buffer;
        s->readBufferSize = bufferSize;
        s->readLength = readLength;
        bufferevent_enable(s->bev, EV_READ);
    }
    velto_device_threads_mutex_unlock(s->shared->lock);
    bufferevent_unlock(s->bev);
    // Resolved after both locks are released, so that nothing the completion sets off runs under
    // them.
    if (done) {
        vp_completion_event_resolve(completion, VC_EC_OK);
    }
}

// Closes the sending direction only, so the peer sees an end of stream while its own data can
// still be read. Before a connect there is no descriptor and nothing happens.
static void tcp_shutdown(struct vp_tcp_socket* sock)
{
    struct vm_libevent_tcp_socket* s = impl(sock);
    evutil_socket_t fd = bufferevent_getfd(s->bev);
    if (fd != -1) {
        shutdown(fd, SHUT_WR);
    }
}

static const struct vp_tcp_functions tcpFunctions = {
    &tcp_create, &tcp_destroy, &tcp_async_connect, &tcp_async_write, &tcp_async_read, &tcp_shutdown, &tcp_abort,
};

void vm_libevent_tcp_get_impl(struct vp_tcp* module, struct vm_libevent_shared* shared)
{
    module->vptr = &tcpFunctions;
    // tcp_create reads this back to give each new socket its event base and lock.
    module->data = shared;
}
