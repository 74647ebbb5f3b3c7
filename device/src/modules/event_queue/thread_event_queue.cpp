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
    event->timedSlot = 0;
}

void vp_event_lists_init(struct vp_event_lists* lists)
{
    vu_llist_init(&lists->posted);
    lists->timed = nullptr;
    lists->timedCount = 0;
    lists->timedCapacity = 0;
    lists->reserved = 0;
    lists->timedPosts = 0;
}

void vp_event_lists_deinit(struct vp_event_lists* lists)
{
    for (uint32_t i = 0; i < lists->timedCount; i++) {
        lists->timed[i].event->timedSlot = 0;
    }
    vp_free(lists->timed);
    vp_event_lists_init(lists);
}

static const uint32_t TIMED_MIN_CAPACITY = 16;

static bool resize_timed(struct vp_event_lists* lists, uint32_t capacity)
{
    struct vp_event_timed* timed = (struct vp_event_timed*)vp_calloc(capacity, sizeof(struct vp_event_timed));
    if (timed == nullptr) {
        return false;
    }
    if (lists->timedCount > 0) {
        memcpy(timed, lists->timed, lists->timedCount * sizeof(struct vp_event_timed));
    }
    vp_free(lists->timed);
    lists->timed = timed;
    lists->timedCapacity = capacity;
    return true;
}

bool vp_event_lists_reserve(struct vp_event_lists* lists)
{
    if (lists->reserved == UINT32_MAX) {
        return false;
    }
    if (lists->reserved == lists->timedCapacity) {
        uint32_t capacity = TIMED_MIN_CAPACITY;
        if (lists->timedCapacity != 0) {
            capacity = lists->timedCapacity > UINT32_MAX / 2 ? UINT32_MAX : lists->timedCapacity * 2;
        }
        if (!resize_timed(lists, capacity)) {
            return false;
        }
    }
    lists->reserved++;
    return true;
}

void vp_event_lists_release(struct vp_event_lists* lists)
{
    if (lists->reserved == 0) {
        return;
    }
    lists->reserved--;
    // Shrinks by halves once three quarters are unused; a failed shrink
    // keeps the larger array.
    if (lists->timedCapacity > TIMED_MIN_CAPACITY && lists->reserved < lists->timedCapacity / 4) {
        resize_timed(lists, lists->timedCapacity / 2);
    }
}

// Whether a runs before b: the earlier due time, and of equal ones the later post.
static bool runs_before(const struct vp_event_timed* a, const struct vp_event_timed* b)
{
    int32_t difference = (int32_t)(a->due - b->due);
    return difference < 0 || (difference == 0 && a->order > b->order);
}

static void place(struct vp_event_lists* lists, uint32_t index, const struct vp_event_timed* entry)
{
    lists->timed[index] = *entry;
    entry->event->timedSlot = index + 1;
}

static void sift_up(struct vp_event_lists* lists, uint32_t index)
{
    struct vp_event_timed entry = lists->timed[index];
    while (index > 0) {
        uint32_t parent = (index - 1) / 2;
        if (!runs_before(&entry, &lists->timed[parent])) {
            break;
        }
        place(lists, index, &lists->timed[parent]);
        index = parent;
    }
    place(lists, index, &entry);
}

static void sift_down(struct vp_event_lists* lists, uint32_t index)
{
    struct vp_event_timed entry = lists->timed[index];
    uint32_t count = lists->timedCount;
    for (;;) {
        uint32_t child = 2 * index + 1;
        if (child >= count) {
            break;
        }
        if (child + 1 < count && runs_before(&lists->timed[child + 1], &lists->timed[child])) {
            child++;
        }
        if (!runs_before(&lists->timed[child], &entry)) {
            break;
        }
        place(lists, index, &lists->timed[child]);
        index = child;
    }
    place(lists, index, &entry);
}

// The place at the index was filled anew or its keys changed: back to
// where it belongs.
static void restore_heap(struct vp_event_lists* lists, uint32_t index)
{
    if (index > 0 && runs_before(&lists->timed[index], &lists->timed[(index - 1) / 2])) {
        sift_up(lists, index);
    } else {
        sift_down(lists, index);
    }
}

static void remove_timed(struct vp_event_lists* lists, struct vp_event* event)
{
    uint32_t index = event->timedSlot - 1;
    event->timedSlot = 0;
    lists->timedCount--;
    if (index == lists->timedCount) {
        return;
    }
    place(lists, index, &lists->timed[lists->timedCount]);
    restore_heap(lists, index);
}

static bool is_queued(const struct vp_event* event)
{
    return vu_llist_node_in_list(&event->node) || event->timedSlot != 0;
}

void vp_event_lists_post(struct vp_event_lists* lists, struct vp_event* event)
{
    if (is_queued(event)) {
        vp_ref_violation("Double posted event, use the post_maybe_double if this bahavior is intended");
        return;
    }
    vu_llist_append(&lists->posted, &event->node, event);
}

bool vp_event_lists_post_maybe_double(struct vp_event_lists* lists, struct vp_event* event)
{
    if (is_queued(event)) {
        return false;
    }
    vu_llist_append(&lists->posted, &event->node, event);
    return true;
}

void vp_event_lists_post_timed(struct vp_event_lists* lists, struct vp_event* event, uint32_t due)
{
    vu_llist_erase_node(&event->node);
    struct vp_event_timed entry = {++lists->timedPosts, due, event};
    if (event->timedSlot != 0) {
        place(lists, event->timedSlot - 1, &entry);
        restore_heap(lists, event->timedSlot - 1);
        return;
    }
    if (lists->timedCount == lists->timedCapacity) {
        vp_ref_violation("timed event posted without a reserved place, it is not queued");
        return;
    }
    lists->timedCount++;
    place(lists, lists->timedCount - 1, &entry);
    sift_up(lists, lists->timedCount - 1);
}

void vp_event_lists_cancel(struct vp_event_lists* lists, struct vp_event* event)
{
    vu_llist_erase_node(&event->node);
    if (event->timedSlot != 0) {
        remove_timed(lists, event);
    }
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
    if (lists->timedCount == 0 || (int32_t)(lists->timed[0].due - now) > 0) {
        return false;
    }
    *event = lists->timed[0].event;
    remove_timed(lists, *event);
    return true;
}

bool vp_event_lists_next_timed(struct vp_event_lists* lists, uint32_t* due)
{
    if (lists->timedCount == 0) {
        return false;
    }
    *due = lists->timed[0].due;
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
    struct thread_event_queue* queue = (struct thread_event_queue*)eq->data;
    ev->queue = queue;
    velto_device_threads_mutex_lock(queue->queueLock);
    bool reserved = vp_event_lists_reserve(&queue->events);
    velto_device_threads_mutex_unlock(queue->queueLock);
    if (!reserved) {
        vp_free(ev);
        return VC_EC_OUT_OF_MEMORY;
    }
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
    struct thread_event_queue* queue = event->queue;
    velto_device_threads_mutex_lock(queue->queueLock);
    vp_event_lists_cancel(&queue->events, event);
    vp_event_lists_release(&queue->events);
    velto_device_threads_mutex_unlock(queue->queueLock);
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
    vp_event_lists_deinit(&queue->events);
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
