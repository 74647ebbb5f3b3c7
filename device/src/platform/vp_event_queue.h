/*
 * An event is created once with its callback and userData, then posted, at once or after a delay,
 * cancelled and finally destroyed. The functions at the end forward each step to the table of the
 * platform's queue.
 */
#pragma once
// The event queue: events posted from any thread run one at a time on the
// event-queue thread, with the device lock held.

#include "vc_error.h"

#include <stdbool.h>
#include <stdint.h>

struct vp_event;
struct vp_event_queue;
typedef void (*vp_event_callback)(void* userData);

// Only create_event is given the queue. The other entries receive just the event, so an
// implementation that needs its queue there must be able to reach it from the event.
struct vp_event_queue_functions {
    vc_error (*create_event)(struct vp_event_queue* eq, vp_event_callback callback, void* userData,
                             struct vp_event** event);
    void (*destroy_event)(struct vp_event* event);
    void (*post_event)(struct vp_event* event);
    bool (*post_event_maybe_double)(struct vp_event* event);
    void (*cancel_event)(struct vp_event* event);
    void (*post_timed_event)(struct vp_event* event, uint32_t milliseconds);
};

struct vp_event_queue {
    const struct vp_event_queue_functions* vptr;
    void* data;
};

vc_error vp_event_queue_create_event(struct vp_event_queue* eq, vp_event_callback callback, void* userData,
                                     struct vp_event** event);
// A NULL event is ignored here; the other calls pass the event on unchecked.
void vp_event_queue_destroy_event(struct vp_event_queue* eq, struct vp_event* event);
void vp_event_queue_post(struct vp_event_queue* eq, struct vp_event* event);
bool vp_event_queue_post_maybe_double(struct vp_event_queue* eq, struct vp_event* event);
void vp_event_queue_cancel(struct vp_event_queue* eq, struct vp_event* event);
void vp_event_queue_post_timed(struct vp_event_queue* eq, struct vp_event* event, uint32_t milliseconds);
