/*
 * A completion ties a callback and its userData to an event on a given queue and carries the error
 * code between them. The wrappers in vp_platform.cpp arm it just before they start an operation,
 * and whoever finishes that operation resolves it with the outcome, which the callback receives as
 * ec.
 */
#pragma once
// Completion of one asynchronous operation. The implementation resolves it
// from any thread; the callback always runs later on the event-queue thread.

#include "vc_error.h"
#include "vp_event_queue.h"

#include <stdbool.h>
#include <stdint.h>

struct vp_ref;

typedef void (*vp_completion_event_callback)(vc_error ec, void* userData);

struct vp_completion_event {
    uint8_t initialized;
    uint8_t armed;
    struct vp_event_queue eq;
    vp_completion_event_callback callback;
    void* userData;
    vc_error ec;
    struct vp_event* event;
    struct vp_ref* ref;
};

vc_error vp_completion_event_init(struct vp_event_queue* eq, struct vp_completion_event* completion,
                                  vp_completion_event_callback callback, void* userData, struct vp_ref* owner);
void vp_completion_event_deinit(struct vp_completion_event* completion);
void vp_completion_event_arm(struct vp_completion_event* completion);
bool vp_completion_event_is_armed(const struct vp_completion_event* completion);
void vp_completion_event_set_callback(struct vp_completion_event* completion,
                                      vp_completion_event_callback callback, void* userData);
// The wrappers also call this themselves when the platform lacks an operation, so the caller
// learns of it through the usual callback.
void vp_completion_event_resolve(struct vp_completion_event* completion, vc_error ec);
