#include "vm_iam_saver.h"

#include "vm_iam_internal.h"

#include <modules/threads/std/velto_device_threads.h>

#include <string.h>

namespace {

const struct vm_iam_token_rate PACE = {VM_IAM_SAVE_BURST, VM_IAM_SAVE_INTERVAL_MS};

bool same_text(const char* a, const char* b)
{
    return (a == NULL && b == NULL) || (a != NULL && b != NULL && strcmp(a, b) == 0);
}

bool holds_token(struct vm_iam_state* state, const char* token)
{
    if (same_text(state->passwordOpenSct, token)) {
        return true;
    }
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        if (same_text(user->sct, token)) {
            return true;
        }
    }
    return false;
}

// Tokens are registered as changes are made; those that only the changed
// state held go back.
void take_back_tokens(struct vm_iam* iam, struct vm_iam_state* changed, struct vm_iam_state* restored)
{
    VU_LLIST_FOREACH(struct vm_iam_user, user, &changed->users)
    {
        if (user->sct != NULL && !holds_token(restored, user->sct)) {
            velto_device_remove_server_connect_token(iam->device, user->sct);
        }
    }
}

// The saver whose callback runs on this thread, while it runs.
thread_local struct vm_iam* writingOn = NULL;

void move_waiters(struct vu_llist* from, struct vu_llist* to)
{
    VU_LLIST_FOREACH(struct vm_iam_save_waiter, waiter, from)
    {
        vu_llist_erase_node(&waiter->node);
        vu_llist_append(to, &waiter->node, waiter);
    }
}

void answer_waiters(struct vu_llist* waiters, bool saved)
{
    VU_LLIST_FOREACH(struct vm_iam_save_waiter, waiter, waiters)
    {
        vu_llist_erase_node(&waiter->node);
        waiter->done(waiter, saved);
    }
}

// A write holding `held` succeeded; takes `before`, the state before it.
void publish_saved(struct vm_iam* iam, struct vm_iam_state* before, const struct vm_iam_state* held)
{
    const char* name = held != NULL ? held->friendlyName : NULL;
    if (name != NULL && (before == NULL || !same_text(before->friendlyName, name))) {
        velto_device_mdns_add_txt_item(iam->device, "fn", name);
    }
    vm_iam_state_free(before);
}

// The write of the group that began with `before` failed; takes `before`.
// Returns whether the state was put back, and with it the next group's
// changes undone.
bool undo(struct vm_iam* iam, struct vm_iam_state* before)
{
    struct vm_iam_saver* saver = &iam->saver;
    if (before == NULL) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR,
                   "The IAM state could not be saved, and no copy of the state before the change could be kept: "
                   "the change stays in memory, unsaved");
        return false;
    }
    bool later = saver->changed;
    VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "The IAM state could not be saved, the change is undone%s",
               later ? ", with the changes made on it meanwhile" : "");
    struct vm_iam_state* changed = iam->state;
    iam->state = before;
    take_back_tokens(iam, changed, before);
    vm_iam_state_free(changed);
    vm_iam_state_free(saver->before);
    saver->before = NULL;
    saver->changed = false;
    return true;
}

// One write for the group that waits; the lock is let go while the callback
// runs and while the requests are answered. Changes go on meanwhile.
void write_changes(struct vm_iam* iam)
{
    struct vm_iam_saver* saver = &iam->saver;
    move_waiters(&saver->waiters, &saver->writingWaiters);
    saver->writingBefore = saver->before;
    saver->changed = false;
    saver->before = NULL;
    saver->writing = true;
    saver->taken = false;
    vm_iam_state_changed callback = iam->changeCallback;
    void* userData = iam->changeCallbackUserData;
    if (callback != NULL) {
        vm_iam_token_bucket_take(&saver->pace);  // refilled just before
    }

    writingOn = iam;
    vm_iam_unlock(iam);
    bool saved = callback == NULL || callback(iam, userData);
    vm_iam_lock(iam);
    writingOn = NULL;

    struct vu_llist written;
    struct vu_llist undone;
    vu_llist_init(&written);
    vu_llist_init(&undone);
    move_waiters(&saver->writingWaiters, &written);
    struct vm_iam_state* before = saver->writingBefore;
    saver->writingBefore = NULL;
    if (saved) {
        // The next group began at the state the write took.
        publish_saved(iam, before, saver->changed ? saver->before : iam->state);
    } else if (undo(iam, before)) {
        move_waiters(&saver->waiters, &undone);
    }
    saver->writing = false;
    vm_iam_unlock(iam);

    answer_waiters(&written, saved);
    answer_waiters(&undone, false);
    vm_iam_lock(iam);
}

void* run(void* data)
{
    struct vm_iam* iam = (struct vm_iam*)data;
    struct vm_iam_saver* saver = &iam->saver;
    velto_device_threads_name_current("velto_iam_save");
    vm_iam_lock(iam);
    for (;;) {
        if (!saver->changed) {
            if (saver->stopping) {
                break;
            }
            velto_device_threads_cond_wait(saver->wake, iam->mutex);
            continue;
        }
        uint64_t now = vm_iam_clock_now(&iam->clock);
        vm_iam_token_bucket_refill(&saver->pace, PACE, now);
        uint64_t wait = vm_iam_token_bucket_wait(&saver->pace, PACE, now);
        if (wait > 0 && !saver->stopping && iam->changeCallback != NULL) {
            // Never longer than one interval: a clock that moves otherwise
            // than the system's is looked at again by then.
            velto_device_threads_cond_timed_wait(saver->wake, iam->mutex,
                                                 (uint32_t)(wait < PACE.intervalMs ? wait : PACE.intervalMs));
            continue;
        }
        write_changes(iam);
    }
    vm_iam_unlock(iam);
    return NULL;
}

} // namespace

bool vm_iam_saver_start(struct vm_iam* iam)
{
    struct vm_iam_saver* saver = &iam->saver;
    vu_llist_init(&saver->waiters);
    // Full from any clock's start: the first refill brings it to the clock's now.
    vm_iam_token_bucket_fill(&saver->pace, PACE, 0);
    vu_llist_init(&saver->writingWaiters);
    saver->wake = velto_device_threads_create_condition();
    if (saver->wake == NULL) {
        return false;
    }
    saver->thread = velto_device_threads_create_thread();
    if (saver->thread == NULL) {
        return false;
    }
    if (velto_device_threads_run(saver->thread, &run, iam) != 0) {
        velto_device_threads_free_thread(saver->thread);
        saver->thread = NULL;
        return false;
    }
    return true;
}

void vm_iam_saver_stop(struct vm_iam* iam)
{
    struct vm_iam_saver* saver = &iam->saver;
    if (saver->thread != NULL) {
        vm_iam_lock(iam);
        saver->stopping = true;
        velto_device_threads_cond_signal(saver->wake);
        vm_iam_unlock(iam);
        velto_device_threads_join(saver->thread);
        velto_device_threads_free_thread(saver->thread);
        saver->thread = NULL;
    }
    velto_device_threads_free_condition(saver->wake);
    saver->wake = NULL;
}

struct vm_iam_state* vm_iam_saver_copy_state(struct vm_iam* iam)
{
    struct vm_iam_saver* saver = &iam->saver;
    bool forTheWrite = writingOn == iam;
    if (forTheWrite && saver->taken) {
        // The write holds the first copy; the changes made since belong to
        // the next write, and a copy holding them must not stand for it.
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR,
                   "The state-changed callback dumped the IAM state twice; only its first copy is saved, the second "
                   "is refused");
        return NULL;
    }
    struct vm_iam_state* copy = vm_iam_state_copy(iam->state);
    if (copy == NULL || !forTheWrite) {
        return copy;
    }
    saver->taken = true;
    if (saver->changed) {
        // The write's before is older and covers them.
        vm_iam_state_free(saver->before);
        saver->before = NULL;
        saver->changed = false;
        move_waiters(&saver->waiters, &saver->writingWaiters);
    }
    return copy;
}

bool vm_iam_saver_needs_copy(struct vm_iam* iam)
{
    return !iam->saver.changed;
}

enum vm_iam_keep_result vm_iam_saver_keep(struct vm_iam* iam, struct vm_iam_state* before,
                                          struct vm_iam_save_waiter* waiter)
{
    struct vm_iam_saver* saver = &iam->saver;
    if (!iam->stateChanged) {
        vm_iam_state_free(before);
        return VM_IAM_KEPT_NOTHING;
    }
    iam->stateChanged = false;
    if (!saver->changed && !saver->writing && (iam->changeCallback == NULL || saver->thread == NULL)) {
        publish_saved(iam, before, iam->state);
        return VM_IAM_KEPT_AT_ONCE;
    }
    if (saver->changed) {
        vm_iam_state_free(before);
    } else {
        saver->changed = true;
        saver->before = before;
    }
    if (waiter != NULL) {
        vu_llist_node_init(&waiter->node);
        vu_llist_append(&saver->waiters, &waiter->node, waiter);
    }
    velto_device_threads_cond_signal(saver->wake);
    return VM_IAM_KEPT_FOR_WRITE;
}
