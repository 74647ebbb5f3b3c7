/*
 * Delivers the result of one asynchronous operation as a callback on the event queue. Arm takes a
 * reference on the owner and counts an operation on its lifetime, resolve stores the result and
 * posts the event, and the fire function runs the callback and then gives both back. The owner
 * therefore stays alive from arm until its callback has returned. Breaches of this order are
 * logged, and processing goes on.
 */
#include "vp_completion_event.h"

#include "vp_ref.h"

#include <string.h>

static void vp_completion_event_fire(void* userData)
{
    struct vp_completion_event* completion = (struct vp_completion_event*)userData;
    if (!completion->armed) {
        vp_ref_violation("completion event resolved but it is not armed, it is resolved twice or it was never armed");
        if (completion->callback != nullptr) {
            completion->callback(completion->ec, completion->userData);
        }
        return;
    }
    vp_completion_event_callback callback = completion->callback;
    void* callbackData = completion->userData;
    struct vp_ref* ref = completion->ref;
    // Cleared before the callback, so the callback can arm the completion again for the next
    // operation without a violation.
    completion->armed = 0;
    if (callback != nullptr) {
        callback(completion->ec, callbackData);
    }
    // The callback may have re-armed the completion or released its owner, so
    // only the values read before it are used here.
    if (ref != nullptr) {
        // Read before the drop, because dropping the last reference may free the owner and the ref
        // inside it.
        struct vp_lifetime* lifetime = ref->lifetime;
        vp_ref_drop(ref);
        if (lifetime != nullptr) {
            vp_lifetime_operation_finished(lifetime);
        }
    }
}

vc_error vp_completion_event_init(struct vp_event_queue* eq, struct vp_completion_event* completion,
                                  vp_completion_event_callback callback, void* userData, struct vp_ref* owner)
{
    memset(completion, 0, sizeof(*completion));
    completion->callback = callback;
    completion->userData = userData;
    completion->ref = owner;
    completion->eq = *eq;
    vc_error ec = vp_event_queue_create_event(eq, &vp_completion_event_fire, completion, &completion->event);
    if (ec != VC_EC_OK) {
        return ec;
    }
    // Set only once the event exists, so deinit after a failed init returns without destroying
    // anything.
    completion->initialized = 1;
    return VC_EC_OK;
}

void vp_completion_event_deinit(struct vp_completion_event* completion)
{
    if (!completion->initialized) {
        return;
    }
    if (completion->armed) {
        vp_ref_violation("completion event deinitialized while its operation is outstanding");
        completion->armed = 0;
        // Only the operation is finished here; the reference taken by arm stays counted.
        if (completion->ref != nullptr && completion->ref->lifetime != nullptr) {
            vp_lifetime_operation_finished(completion->ref->lifetime);
        }
    }
    vp_event_queue_destroy_event(&completion->eq, completion->event);
    completion->event = nullptr;
    completion->initialized = 0;
}

void vp_completion_event_arm(struct vp_completion_event* completion)
{
    if (completion->armed) {
        vp_ref_violation("completion event armed while its operation is outstanding");
        return;
    }
    // Set before the owner check, so a completion without an owner also counts as armed and still
    // fires.
    completion->armed = 1;
    if (completion->ref == nullptr) {
        vp_ref_violation("completion event armed without an owner");
        return;
    }
    vp_ref_take(completion->ref);
    if (completion->ref->lifetime != nullptr) {
        vp_lifetime_operation_started(completion->ref->lifetime);
    }
}

bool vp_completion_event_is_armed(const struct vp_completion_event* completion)
{
    return completion->armed != 0;
}

void vp_completion_event_set_callback(struct vp_completion_event* completion,
                                      vp_completion_event_callback callback, void* userData)
{
    if (completion->armed) {
        vp_ref_violation("completion event reinitialized while its operation is outstanding");
    }
    // Replaced even while armed: the fire function reads these fields when it runs, so an
    // outstanding result goes to the new callback.
    completion->callback = callback;
    completion->userData = userData;
}

void vp_completion_event_resolve(struct vp_completion_event* completion, vc_error ec)
{
    // Stored before the post, since the queue's thread may run the event at once.
    completion->ec = ec;
    vp_event_queue_post(&completion->eq, completion->event);
}
