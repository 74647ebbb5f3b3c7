#include "vm_libevent_loop.h"

#include "vm_libevent.h"

#include <platform/vp_log.h>

#include <event2/event.h>

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

static const char* LOG_MODULE = "loop";

static void woken(evutil_socket_t fd, short, void* data)
{
    struct vm_libevent_loop* loop = (struct vm_libevent_loop*)data;
    if (loop->edgeWake) {
        // Each write is an edge: the count only grows, by one a wake, far
        // from its limit.
        return;
    }
    uint64_t count;
    // Resets the eventfd; a wake that comes meanwhile makes it readable again.
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

static void timed_out(evutil_socket_t, short, void*)
{
    // Only ends the loop's pass.
}

static void loop_wait(void* data, uint32_t milliseconds)
{
    struct vm_libevent_loop* loop = (struct vm_libevent_loop*)data;
    if (milliseconds == 0) {
        event_base_loop(loop->eventBase, EVLOOP_NONBLOCK);
        return;
    }
    if (milliseconds == THREAD_EVENT_QUEUE_WAIT_FOREVER) {
        event_del(loop->timer);
    } else {
        struct timeval tv = {(time_t)(milliseconds / 1000), (suseconds_t)((milliseconds % 1000) * 1000)};
        event_add(loop->timer, &tv);
    }
    // Returns once the callbacks of whatever became ready have run.
    uint64_t began = loop->wokeAt != nullptr ? vm_libevent_now_us() : 0;
    event_base_loop(loop->eventBase, EVLOOP_ONCE);
    if (loop->wokeAt != nullptr) {
        uint64_t now = vm_libevent_now_us();
        if (now - began >= VM_LIBEVENT_LOOP_SLEPT_US) {
            *loop->wokeAt = now;
        }
    }
}

static void loop_wake(void* data)
{
    struct vm_libevent_loop* loop = (struct vm_libevent_loop*)data;
    uint64_t one = 1;
    while (write(loop->wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

vc_error vm_libevent_loop_init(struct vm_libevent_loop* loop, struct event_base* eventBase)
{
    memset(loop, 0, sizeof(*loop));
    loop->eventBase = eventBase;
    loop->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->wakeFd < 0) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot create the wake-up eventfd (%d) %s", errno, strerror(errno));
        return VC_EC_FAILED;
    }
    // With edge-triggered epoll every write to an eventfd wakes the waiter
    // anew, whether or not the count was read: a wake costs one system call.
    loop->edgeWake = (event_base_get_features(eventBase) & EV_FEATURE_ET) != 0;
    short events = (short)(EV_READ | EV_PERSIST | (loop->edgeWake ? EV_ET : 0));
    loop->wakeEvent = event_new(eventBase, loop->wakeFd, events, &woken, loop);
    loop->timer = evtimer_new(eventBase, &timed_out, loop);
    if (loop->wakeEvent == nullptr || loop->timer == nullptr || event_add(loop->wakeEvent, nullptr) != 0) {
        vm_libevent_loop_deinit(loop);
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

void vm_libevent_loop_stop(struct vm_libevent_loop* loop)
{
    if (loop->wakeEvent != nullptr) {
        event_del(loop->wakeEvent);
    }
    if (loop->timer != nullptr) {
        event_del(loop->timer);
    }
}

void vm_libevent_loop_deinit(struct vm_libevent_loop* loop)
{
    if (loop->wakeEvent != nullptr) {
        event_free(loop->wakeEvent);
        loop->wakeEvent = nullptr;
    }
    if (loop->timer != nullptr) {
        event_free(loop->timer);
        loop->timer = nullptr;
    }
    if (loop->wakeFd >= 0) {
        close(loop->wakeFd);
        loop->wakeFd = -1;
    }
}

void vm_libevent_loop_get_waiter(struct vm_libevent_loop* loop, struct thread_event_queue_waiter* waiter)
{
    waiter->wait = &loop_wait;
    waiter->wake = &loop_wake;
    waiter->data = loop;
}
