#pragma once
// The event queue on a thread of its own. Every event callback runs on the
// worker with the device lock held; posting takes only the queue lock.

#include <platform/vp_event_queue.h>
#include <platform/vp_timestamp.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct thread_event_queue;
struct velto_device_mutex;
struct velto_device_condition;
struct velto_device_thread;

struct vp_event {
    struct thread_event_queue* queue;
    vp_event_callback callback;
    void* userData;
    struct vu_llist_node node;  // linked while in the posted list
    uint32_t timedSlot;  // its index in the timed heap plus one; 0 while not in it
};

// A place of the timed heap. The keys stand in the place itself, so that
// keeping the heap in order reads no event.
struct vp_event_timed {
    uint64_t order;  // when it was posted timed, among all timed posts
    uint32_t due;
    struct vp_event* event;
};

// An event is queued in at most one of the two: the posted list, or the
// timed heap. The heap keeps the earliest due time at its root, and of equal
// due times the one posted last (as the newest goes in front of those due
// with it), so that a timed post, a cancel and a take cost the logarithm of
// the number of timed events instead of a walk of them. Due times are
// compared by signed 32-bit difference, so those queued together must lie
// within 2^31 ms (24 days) of each other.
//
// The heap never allocates in a post: it holds a place for every event
// that reserved one (the queue reserves when it creates an event and
// releases when it destroys it), so a timed post cannot fail.
struct vp_event_lists {
    struct vu_llist posted;  // posting order
    struct vp_event_timed* timed;
    uint32_t timedCount;
    uint32_t timedCapacity;
    uint32_t reserved;
    uint64_t timedPosts;
};

void vp_event_init(struct vp_event* event, vp_event_callback callback, void* userData);
void vp_event_lists_init(struct vp_event_lists* lists);
void vp_event_lists_deinit(struct vp_event_lists* lists);
// A place in the timed heap for one more event; false when it cannot be had.
bool vp_event_lists_reserve(struct vp_event_lists* lists);
void vp_event_lists_release(struct vp_event_lists* lists);
void vp_event_lists_post(struct vp_event_lists* lists, struct vp_event* event);
bool vp_event_lists_post_maybe_double(struct vp_event_lists* lists, struct vp_event* event);
void vp_event_lists_post_timed(struct vp_event_lists* lists, struct vp_event* event, uint32_t due);
void vp_event_lists_cancel(struct vp_event_lists* lists, struct vp_event* event);
bool vp_event_lists_take_posted(struct vp_event_lists* lists, struct vp_event** event);
bool vp_event_lists_take_due(struct vp_event_lists* lists, uint32_t now, struct vp_event** event);
bool vp_event_lists_next_timed(struct vp_event_lists* lists, uint32_t* due);
bool vp_event_lists_has_ready(struct vp_event_lists* lists, uint32_t now);

// Ready events the worker runs at most before it lets go of the device lock.
#define THREAD_EVENT_QUEUE_EVENTS_PER_LOCK 16
// A wait of the worker without a time limit.
#define THREAD_EVENT_QUEUE_WAIT_FOREVER UINT32_MAX

// How the worker waits for work. Without a waiter it sleeps on the queue's
// condition. A platform whose I/O loop can do the waiting installs one: the
// worker then runs that loop itself between its events, so that a datagram
// reaches the core on the thread that noticed it, with no hand-off between
// an I/O thread and the worker.
struct thread_event_queue_waiter {
    // Runs the I/O that is ready, first waiting at most `milliseconds` for
    // some (0: not at all; THREAD_EVENT_QUEUE_WAIT_FOREVER: without limit)
    // unless woken. Called on the worker, without the device lock.
    void (*wait)(void* data, uint32_t milliseconds);
    // Ends the current wait, or the next one when none is running; any thread.
    void (*wake)(void* data);
    void* data;
};

// Around each batch of events the worker runs (a turn), on the worker with
// the device lock held: what the events produced can go out together at the
// end of the turn. `more` tells the end whether events are ready still, so
// that the next turn follows at once.
struct thread_event_queue_turn {
    void (*begin)(void* data);
    void (*end)(void* data, bool more);
    void* data;
};

struct thread_event_queue {
    struct velto_device_thread* thread;
    struct velto_device_mutex* deviceLock;  // not owned
    struct velto_device_mutex* queueLock;
    struct velto_device_condition* condition;
    struct vp_event_lists events;
    struct vp_timestamp ts;
    uint8_t stopped;
    struct thread_event_queue_waiter waiter;  // no wait function: the condition
    struct thread_event_queue_turn turn;      // no functions: none
    // Guarded by the queue lock: the worker sleeps in the waiter, and a wake
    // has been sent since it began.
    uint8_t waiting;
    uint8_t wakeSent;
};

vc_error thread_event_queue_init(struct thread_event_queue* queue, struct velto_device_mutex* deviceLock,
                                 struct vp_timestamp* ts);
void thread_event_queue_deinit(struct thread_event_queue* queue);
void thread_event_queue_get_impl(struct vp_event_queue* module, struct thread_event_queue* queue);
// Installs the turn hooks; before the worker starts.
void thread_event_queue_set_turn(struct thread_event_queue* queue, const struct thread_event_queue_turn* turn);
// Installs the waiter; before the worker starts.
void thread_event_queue_set_waiter(struct thread_event_queue* queue, const struct thread_event_queue_waiter* waiter);
// 0, VC_EC_OUT_OF_MEMORY without a thread record, 1 when the thread did not start.
vc_error thread_event_queue_start(struct thread_event_queue* queue);
void thread_event_queue_stop(struct thread_event_queue* queue);
// Runs at most one ready event as the worker does; used to drain after stop.
bool thread_event_queue_run_one(struct thread_event_queue* queue);
