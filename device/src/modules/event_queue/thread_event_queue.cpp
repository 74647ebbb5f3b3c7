#include "thread_event_queue.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_ref.h>

#include <string.h>

// The queue whose worker runs on this thread: what it posts itself needs no
// wake, since the worker looks at the lists before it waits again.
static thread_local struct thread_event_queue* workerQueue = nullptr;

// Under the queue lock, after the lists changed: wakes a condition sleeper
// at once; tells whether a waiter must be woken (after the lock is let go,
// with send_wake).
static bool wake_worker(struct thread_event_queue* queue)
{
    if (queue->waiter.wait == nullptr) {
        velto_device_threads_cond_signal(queue->condition);
        return false;
    }
    if (!queue->waiting || queue->wakeSent || workerQueue == queue) {
        return false;
    }
    queue->wakeSent = 1;
    return true;
}

void vp_event_init(struct vp_event* event, vp_event_callback callback, void* userData)
{
    event->callback = callback;
    event->userData = userData;
    vu_llist_node_init(&event->node);
    event->due = 0;
}

void vp_event_lists_init(struct vp_event_lists* lists)
{
    vu_llist_init(&lists->posted);
    vu_llist_init(&lists->timed);
}

void vp_event_lists_post(struct vp_event_lists* lists, struct vp_event* event)
{
    if (vu_llist_node_in_list(&event->node)) {
        vp_ref_violation("Double posted event, use the post_maybe_double if this bahavior is intended");
        return;
    }
    vu_llist_append(&lists->posted, &event->node, event);
}

bool vp_event_lists_post_maybe_double(struct vp_event_lists* lists, struct vp_event* event)
{
    if (vu_llist_node_in_list(&event->node)) {
        return false;
    }
    vu_llist_append(&lists->posted, &event->node, event);
    return true;
}

void vp_event_lists_post_timed(struct vp_event_lists* lists, struct vp_event* event, uint32_t due)
{
    event->due = due;
    vu_llist_erase_node(&event->node);
    struct vu_llist_iterator it = vu_llist_begin(&lists->timed);
    for (; !vu_llist_is_end(&it); vu_llist_next(&it)) {
        struct vp_event* other = (struct vp_event*)vu_llist_get_item(&it);
        if ((int32_t)(due - other->due) <= 0) {
            vu_llist_insert_before(&it, &event->node, event);
            return;
        }
    }
    vu_llist_append(&lists->timed, &event->node, event);
}

void vp_event_lists_cancel(struct vp_event_lists* lists, struct vp_event* event)
{
    (void)lists;
    vu_llist_erase_node(&event->node);
}

bool vp_event_lists_take_posted(struct vp_event_lists* lists, struct vp_event** event)
{
    if (vu_llist_empty(&lists->posted)) {
        return false;
    }
    struct vp_event* first = (struct vp_event*)lists->posted.sentinel.next->item;
    vu_llist_erase_node(&first->node);
    *event = first;
    return true;
}

bool vp_event_lists_take_due(struct vp_event_lists* lists, uint32_t now, struct vp_event** event)
{
    if (vu_llist_empty(&lists->timed)) {
        return false;
    }
    struct vp_event* first = (struct vp_event*)lists->timed.sentinel.next->item;
    if ((int32_t)(first->due - now) > 0) {
        return false;
    }
    vu_llist_erase_node(&first->node);
    *event = first;
    return true;
}

bool vp_event_lists_next_timed(struct vp_event_lists* lists, uint32_t* due)
{
    if (vu_llist_empty(&lists->timed)) {
        return false;
    }
    *due = ((struct vp_event*)lists->timed.sentinel.next->item)->due;
    return true;
}

bool vp_event_lists_has_ready(struct vp_event_lists* lists, uint32_t now)
{
    if (!vu_llist_empty(&lists->posted)) {
        return true;
    }
    uint32_t due;
    return vp_event_lists_next_timed(lists, &due) && (int32_t)(due - now) <= 0;
}

static vc_error create_event(struct vp_event_queue* eq, vp_event_callback callback, void* userData,
                             struct vp_event** event)
{
    struct vp_event* ev = (struct vp_event*)vp_calloc(1, sizeof(struct vp_event));
    if (ev == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vp_event_init(ev, callback, userData);
    ev->queue = (struct thread_event_queue*)eq->data;
    *event = ev;
    return VC_EC_OK;
}

// The worker runs every event under the device lock, so a poster that holds
// it wakes the worker only when it lets it go.
static void send_wake(struct thread_event_queue* queue)
{
    if (velto_device_threads_mutex_held(queue->deviceLock)) {
        velto_device_threads_mutex_defer(queue->deviceLock, queue->waiter.wake, queue->waiter.data);
    } else {
        queue->waiter.wake(queue->waiter.data);
    }
}

static void post_event(struct vp_event* event)
{
    struct thread_event_queue* queue = event->queue;
    velto_device_threads_mutex_lock(queue->queueLock);
    vp_event_lists_post(&queue->events, event);
    bool wake = wake_worker(queue);
    velto_device_threads_mutex_unlock(queue->queueLock);
    if (wake) {
        send_wake(queue);
    }
}

static bool post_event_maybe_double(struct vp_event* event)
{
    struct thread_event_queue* queue = event->queue;
    velto_device_threads_mutex_lock(queue->queueLock);
    bool queued = vp_event_lists_post_maybe_double(&queue->events, event);
    bool wake = queued && wake_worker(queue);
    velto_device_threads_mutex_unlock(queue->queueLock);
    if (wake) {
        send_wake(queue);
    }
    return queued;
}

static void cancel_event(struct vp_event* event)
{
    struct thread_event_queue* queue = event->queue;
    velto_device_threads_mutex_lock(queue->queueLock);
    vp_event_lists_cancel(&queue->events, event);
    velto_device_threads_mutex_unlock(queue->queueLock);
}

static void destroy_event(struct vp_event* event)
{
    cancel_event(event);
    vp_free(event);
}

static void post_timed_event(struct vp_event* event, uint32_t milliseconds)
{
    struct thread_event_queue* queue = event->queue;
    uint32_t due = vp_timestamp_now_ms(&queue->ts) + milliseconds;
    velto_device_threads_mutex_lock(queue->queueLock);
    vp_event_lists_post_timed(&queue->events, event, due);
    bool wake = wake_worker(queue);
    velto_device_threads_mutex_unlock(queue->queueLock);
    if (wake) {
        send_wake(queue);
    }
}

static const struct vp_event_queue_functions threadEventQueueFunctions = {
    &create_event, &destroy_event, &post_event, &post_event_maybe_double, &cancel_event, &post_timed_event,
};

vc_error thread_event_queue_init(struct thread_event_queue* queue, struct velto_device_mutex* deviceLock,
                                 struct vp_timestamp* ts)
{
    memset(queue, 0, sizeof(*queue));
    queue->deviceLock = deviceLock;
    queue->ts = *ts;
    vp_event_lists_init(&queue->events);
    queue->queueLock = velto_device_threads_create_mutex();
    queue->condition = velto_device_threads_create_condition();
    if (queue->queueLock == nullptr || queue->condition == nullptr) {
        velto_device_threads_free_mutex(queue->queueLock);
        velto_device_threads_free_condition(queue->condition);
        queue->queueLock = nullptr;
        queue->condition = nullptr;
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

void thread_event_queue_deinit(struct thread_event_queue* queue)
{
    if (queue->queueLock == nullptr) {
        return;
    }
    velto_device_threads_mutex_lock(queue->queueLock);
    struct velto_device_thread* thread = queue->thread;
    queue->thread = nullptr;
    velto_device_threads_mutex_unlock(queue->queueLock);
    velto_device_threads_free_thread(thread);
    velto_device_threads_free_condition(queue->condition);
    velto_device_threads_free_mutex(queue->queueLock);
    queue->condition = nullptr;
    queue->queueLock = nullptr;
}

void thread_event_queue_get_impl(struct vp_event_queue* module, struct thread_event_queue* queue)
{
    module->vptr = &threadEventQueueFunctions;
    module->data = queue;
}

void thread_event_queue_set_turn(struct thread_event_queue* queue, const struct thread_event_queue_turn* turn)
{
    queue->turn = *turn;
}

void thread_event_queue_set_waiter(struct thread_event_queue* queue, const struct thread_event_queue_waiter* waiter)
{
    queue->waiter = *waiter;
}

// Takes the next ready event under both locks; the caller holds the device lock.
static struct vp_event* take_ready(struct thread_event_queue* queue)
{
    uint32_t now = vp_timestamp_now_ms(&queue->ts);
    struct vp_event* event = nullptr;
    velto_device_threads_mutex_lock(queue->queueLock);
    if (!vp_event_lists_take_posted(&queue->events, &event)) {
        vp_event_lists_take_due(&queue->events, now, &event);
    }
    velto_device_threads_mutex_unlock(queue->queueLock);
    return event;
}

// The events that are ready run in one hold of the device lock, a bounded
// number of them: giving the lock up between two events only wakes an API
// caller that waits for it to find it taken again. Returns what the end of
// the turn was told: true when it may have held its output for the next turn.
static bool run_ready(struct thread_event_queue* queue)
{
    velto_device_threads_mutex_lock(queue->deviceLock);
    if (queue->turn.begin != nullptr) {
        queue->turn.begin(queue->turn.data);
    }
    for (int i = 0; i < THREAD_EVENT_QUEUE_EVENTS_PER_LOCK; i++) {
        struct vp_event* event = take_ready(queue);
        if (event == nullptr) {
            break;
        }
        event->callback(event->userData);
    }
    bool more = false;
    if (queue->turn.end != nullptr) {
        uint32_t now = vp_timestamp_now_ms(&queue->ts);
        velto_device_threads_mutex_lock(queue->queueLock);
        more = vp_event_lists_has_ready(&queue->events, now);
        velto_device_threads_mutex_unlock(queue->queueLock);
        queue->turn.end(queue->turn.data, more);
    }
    velto_device_threads_mutex_unlock(queue->deviceLock);
    return more;
}

// What the worker knows of its last turns: the last one may have held its
// output for the next, and the turns run since its last pass of the I/O loop.
struct worker_turns {
    bool held;
    unsigned sincePass;
};

// Turns the worker runs in a row at most without a pass of the I/O loop: an
// event posted while the worker was in its last turn (a handler's answer)
// runs without the system call of a pass, and a queue that never empties
// still lets datagrams in every other turn.
static const unsigned TURNS_PER_PASS = 2;

static void run_turn(struct thread_event_queue* queue, struct worker_turns* turns)
{
    turns->held = run_ready(queue);
    turns->sincePass++;
}

// Milliseconds until the first timed event, or THREAD_EVENT_QUEUE_WAIT_FOREVER.
static uint32_t time_to_next(struct thread_event_queue* queue, uint32_t now)
{
    uint32_t due;
    if (!vp_event_lists_next_timed(&queue->events, &due)) {
        return THREAD_EVENT_QUEUE_WAIT_FOREVER;
    }
    return due - now;
}

// The worker with a waiter: one pass of the I/O loop, without waiting while
// events are ready (so that a queue that never empties still lets datagrams
// in), then up to TURNS_PER_PASS batches of events. A turn that ended with events ready may
// have held its output for the next one; when those events are gone before
// the worker looks again (another thread cancelled them), an empty turn
// lets that output go before the worker waits.
static void run_with_waiter(struct thread_event_queue* queue)
{
    struct worker_turns turns = {false, 0};
    for (;;) {
        uint32_t now = vp_timestamp_now_ms(&queue->ts);
        velto_device_threads_mutex_lock(queue->queueLock);
        bool ready = vp_event_lists_has_ready(&queue->events, now);
        if ((ready && turns.sincePass < TURNS_PER_PASS) || (!ready && turns.held)) {
            velto_device_threads_mutex_unlock(queue->queueLock);
            run_turn(queue, &turns);
            continue;
        }
        if (!ready && queue->stopped) {
            velto_device_threads_mutex_unlock(queue->queueLock);
            return;
        }
        uint32_t timeout = ready ? 0 : time_to_next(queue, now);
        queue->waiting = timeout != 0 ? 1 : 0;
        velto_device_threads_mutex_unlock(queue->queueLock);
        queue->waiter.wait(queue->waiter.data, timeout);
        velto_device_threads_mutex_lock(queue->queueLock);
        queue->waiting = 0;
        queue->wakeSent = 0;
        velto_device_threads_mutex_unlock(queue->queueLock);
        turns.sincePass = 0;
        run_turn(queue, &turns);
    }
}

static void* thread_event_queue_run(void* data)
{
    struct thread_event_queue* queue = (struct thread_event_queue*)data;
    velto_device_threads_name_current("velto_dev_evq");
    workerQueue = queue;
    if (queue->waiter.wait != nullptr) {
        run_with_waiter(queue);
        workerQueue = nullptr;
        return nullptr;
    }
    // As with a waiter: output held by a turn whose events are gone goes
    // before the worker sleeps.
    struct worker_turns turns = {false, 0};
    for (;;) {
        uint32_t now = vp_timestamp_now_ms(&queue->ts);
        velto_device_threads_mutex_lock(queue->queueLock);
        if (turns.held || vp_event_lists_has_ready(&queue->events, now)) {
            velto_device_threads_mutex_unlock(queue->queueLock);
            run_turn(queue, &turns);
            continue;
        }
        if (queue->stopped) {
            velto_device_threads_mutex_unlock(queue->queueLock);
            workerQueue = nullptr;
            return nullptr;
        }
        uint32_t timeout = time_to_next(queue, now);
        if (timeout != THREAD_EVENT_QUEUE_WAIT_FOREVER) {
            velto_device_threads_cond_timed_wait(queue->condition, queue->queueLock, timeout);
        } else {
            velto_device_threads_cond_wait(queue->condition, queue->queueLock);
        }
        velto_device_threads_mutex_unlock(queue->queueLock);
    }
}

vc_error thread_event_queue_start(struct thread_event_queue* queue)
{
    velto_device_threads_mutex_lock(queue->queueLock);
    queue->thread = velto_device_threads_create_thread();
    if (queue->thread == nullptr) {
        velto_device_threads_mutex_unlock(queue->queueLock);
        return VC_EC_OUT_OF_MEMORY;
    }
    int started = velto_device_threads_run(queue->thread, &thread_event_queue_run, queue);
    velto_device_threads_mutex_unlock(queue->queueLock);
    return started == 0 ? VC_EC_OK : (vc_error)1;
}

void thread_event_queue_stop(struct thread_event_queue* queue)
{
    velto_device_threads_mutex_lock(queue->queueLock);
    if (queue->stopped) {
        velto_device_threads_mutex_unlock(queue->queueLock);
        return;
    }
    queue->stopped = 1;
    bool wake = wake_worker(queue);
    struct velto_device_thread* thread = queue->thread;
    velto_device_threads_mutex_unlock(queue->queueLock);
    if (wake) {
        queue->waiter.wake(queue->waiter.data);
    }
    if (thread != nullptr) {
        velto_device_threads_join(thread);
    }
}

bool thread_event_queue_run_one(struct thread_event_queue* queue)
{
    velto_device_threads_mutex_lock(queue->deviceLock);
    if (queue->turn.begin != nullptr) {
        queue->turn.begin(queue->turn.data);
    }
    struct vp_event* event = take_ready(queue);
    if (event != nullptr) {
        event->callback(event->userData);
    }
    if (queue->turn.end != nullptr) {
        queue->turn.end(queue->turn.data, false);
    }
    velto_device_threads_mutex_unlock(queue->deviceLock);
    return event != nullptr;
}
