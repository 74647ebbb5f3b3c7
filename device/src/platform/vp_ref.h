#pragma once
// Reference counts and the lifetime that counts the outstanding operations of
// one owner domain (the device has one). Only the event-queue thread or a
// caller holding the device lock touches them.

#include <stdint.h>

struct vp_lifetime {
    uint64_t refs;
    uint64_t operations;
    void (*onIdle)(void* userData);
    void* onIdleUserData;
};

struct vp_ref {
    int64_t count;
    void (*freeCallback)(struct vp_ref* ref);
    struct vp_lifetime* lifetime;
};

void vp_ref_init(struct vp_ref* ref, struct vp_lifetime* lifetime, void (*freeCallback)(struct vp_ref* ref));
void vp_ref_take(struct vp_ref* ref);
void vp_ref_drop(struct vp_ref* ref);
void vp_lifetime_operation_started(struct vp_lifetime* lifetime);
void vp_lifetime_operation_finished(struct vp_lifetime* lifetime);
// Logs "Lifetime contract violation: <text>" at error level; processing goes on.
void vp_ref_violation(const char* text);
