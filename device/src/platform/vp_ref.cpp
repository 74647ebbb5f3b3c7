/*
 * Counts the references to an object and calls its free callback when the last one is dropped. An
 * optional lifetime keeps totals of the live objects and the running operations of their owner.
 */
#include "vp_ref.h"

#include "vp_log.h"

static const char* LOG_MODULE = "vp_ref";

void vp_ref_violation(const char* text)
{
    VP_LOG_ERROR(LOG_MODULE, "Lifetime contract violation: %s", text);
}

void vp_ref_init(struct vp_ref* ref, struct vp_lifetime* lifetime, void (*freeCallback)(struct vp_ref* ref))
{
    // The creator holds the first reference and must drop it.
    ref->count = 1;
    ref->freeCallback = freeCallback;
    ref->lifetime = lifetime;
    if (lifetime != nullptr) {
        lifetime->refs++;
    }
}

void vp_ref_take(struct vp_ref* ref)
{
    if (ref->count <= 0) {
        vp_ref_violation("reference taken on a released object");
        return;
    }
    ref->count++;
}

void vp_ref_drop(struct vp_ref* ref)
{
    if (ref->count <= 0) {
        vp_ref_violation("reference dropped on a released object");
        return;
    }
    ref->count--;
    if (ref->count == 0) {
        // The free callback may release the memory holding the ref.
        struct vp_lifetime* lifetime = ref->lifetime;
        if (ref->freeCallback != nullptr) {
            ref->freeCallback(ref);
        }
        // Lowered only after the callback, so an object still counts while it is being freed. The
        // lifetime must therefore outlive it.
        if (lifetime != nullptr) {
            lifetime->refs--;
        }
    }
}

void vp_lifetime_operation_started(struct vp_lifetime* lifetime)
{
    lifetime->operations++;
}

void vp_lifetime_operation_finished(struct vp_lifetime* lifetime)
{
    lifetime->operations--;
    // With two operations running, the first to finish leaves 1 and stays silent; the second
    // reaches 0 and calls onIdle. Live references do not delay it.
    if (lifetime->operations == 0 && lifetime->onIdle != nullptr) {
        lifetime->onIdle(lifetime->onIdleUserData);
    }
}
