#pragma once
// The event base's loop as the event queue's way of waiting: the event-queue
// worker runs the socket callbacks itself, between its events, and a post
// from another thread ends its wait through an eventfd.

#include <modules/event_queue/thread_event_queue.h>
#include <platform/vc_error.h>

#include <stdbool.h>

struct event;
struct event_base;

struct vm_libevent_loop {
    struct event_base* eventBase;
    int wakeFd;               // eventfd, -1 when none
    struct event* wakeEvent;  // persistent read event of wakeFd
    // The base reports every write to wakeFd as an edge of its own, so the
    // count need not be read back to wait again.
    bool edgeWake;
    struct event* timer;      // ends a wait with a limit
    // Where the end of a wait in which the worker slept is noted
    // (vm_libevent_now_us), if anywhere: the UDP sends tell a burst's first
    // datagram by it.
    uint64_t* wokeAt;
};

// A wait that lasted this long (microseconds) slept: a pass of the event
// loop that finds events ready takes a system call and its callbacks, well
// under it, and a sleeping thread takes longer than it to wake.
#define VM_LIBEVENT_LOOP_SLEPT_US 5u

vc_error vm_libevent_loop_init(struct vm_libevent_loop* loop, struct event_base* eventBase);
// Takes the loop's own events out of the base, so that a base with nothing
// else registered reports itself empty; before the last passes of a stop.
void vm_libevent_loop_stop(struct vm_libevent_loop* loop);
void vm_libevent_loop_deinit(struct vm_libevent_loop* loop);
void vm_libevent_loop_get_waiter(struct vm_libevent_loop* loop, struct thread_event_queue_waiter* waiter);
