/*
 * Futures carry the result of an asynchronous call to the application, either to a thread blocked
 * in wait or to a callback run on a worker thread. Resolving stores the code, wakes the waiters
 * and, if a callback is set, posts the future to the device's queue, from which the worker takes
 * futures in order. Each future has a mutex for its result and callback, and the queue has its own
 * for the list. A running queue has to be stopped, which joins the worker, before it is
 * deinitialized.
 */
#include "velto_device_internal.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

static const char* LOG_MODULE = "future";

extern "C" VeltoDeviceFuture* velto_device_future_new(VeltoDevice* device)
{
    // Zeroed memory leaves ready at 0 and cb null, so a wait on a fresh future blocks until it is
    // resolved.
    VeltoDeviceFuture* future = (VeltoDeviceFuture*)vp_calloc(1, sizeof(VeltoDeviceFuture));
    if (future == nullptr) {
        return nullptr;
    }
    future->device = device;
    vu_llist_node_init(&future->futureQueueNode);
    future->mutex = velto_device_threads_create_mutex();
    if (future->mutex == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "mutex init has failed");
        vp_free(future);
        return nullptr;
    }
    future->cond = velto_device_threads_create_condition();
    if (future->cond == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "condition init has failed");
        velto_device_threads_free_mutex(future->mutex);
        vp_free(future);
        return nullptr;
    }
    return future;
}

// The device record must still exist, because the queue is reached through it. No thread may be
// waiting on the future any more, since its condition and mutex go away here.
extern "C" void velto_device_future_free(VeltoDeviceFuture* future)
{
    if (future == nullptr) {
        return;
    }
    // A future whose callback is still queued must not be run after this.
    velto_device_future_queue_remove(&future->device->futureQueue, future);
    velto_device_threads_free_condition(future->cond);
    velto_device_threads_free_mutex(future->mutex);
    vp_free(future);
}

void velto_device_future_reset(VeltoDeviceFuture* future)
{
    velto_device_threads_mutex_lock(future->mutex);
    future->ec = VELTO_DEVICE_FUTURE_NOT_RESOLVED;
    future->ready = 0;
    // Clearing cb also disarms an entry still queued from an earlier use: run_callback then finds
    // nothing to call. A callback has to be set again after each reset.
    future->cb = nullptr;
    future->cbUserData = nullptr;
    velto_device_threads_mutex_unlock(future->mutex);
}

void velto_device_future_resolve(VeltoDeviceFuture* future, VeltoDeviceError ec)
{
    velto_device_threads_mutex_lock(future->mutex);
    future->ec = ec;
    future->ready = 1;
    // The post takes the queue's mutex while this future's mutex is held. The worker lets go of
    // the queue's mutex before it takes a future's, so the two are not nested the other way round
    // and cannot deadlock.
    if (future->cb != nullptr) {
        velto_device_future_queue_post(&future->device->futureQueue, future);
    }
    // Every waiter wakes, also when a callback is set.
    velto_device_threads_cond_broadcast(future->cond);
    velto_device_threads_mutex_unlock(future->mutex);
}

extern "C" VeltoDeviceError velto_device_future_set_callback(VeltoDeviceFuture* future,
                                                             VeltoDeviceFutureCallback callback, void* userData)
{
    velto_device_threads_mutex_lock(future->mutex);
    future->cb = callback;
    future->cbUserData = userData;
    // Resolve has already looked at cb when the result came first, so the post is made here
    // instead. As both sides check under the mutex, one of them sees the callback and the result
    // together.
    if (future->ready && callback != nullptr) {
        velto_device_future_queue_post(&future->device->futureQueue, future);
    }
    velto_device_threads_mutex_unlock(future->mutex);
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_future_wait(VeltoDeviceFuture* future)
{
    velto_device_threads_mutex_lock(future->mutex);
    // ready stays set after a wait, so several waiters, and later waits too, get the same code
    // until the next reset.
    while (!future->ready) {
        velto_device_threads_cond_wait(future->cond, future->mutex);
    }
    VeltoDeviceError ec = future->ec;
    velto_device_threads_mutex_unlock(future->mutex);
    return ec;
}

void velto_device_future_run_callback(VeltoDeviceFuture* future)
{
    velto_device_threads_mutex_lock(future->mutex);
    VeltoDeviceFutureCallback cb = future->cb;
    void* userData = future->cbUserData;
    VeltoDeviceError ec = future->ec;
    // Taking the callback out makes it run once per set. It is called after the unlock, so it may
    // use this same future without blocking on its mutex.
    future->cb = nullptr;
    future->cbUserData = nullptr;
    velto_device_threads_mutex_unlock(future->mutex);
    if (cb != nullptr) {
        cb(future, ec, userData);
    }
}

static void* velto_device_future_queue_run(void* data)
{
    struct velto_device_future_queue* queue = (struct velto_device_future_queue*)data;
    velto_device_threads_name_current("velto_dev_fut");
    for (;;) {
        velto_device_threads_mutex_lock(queue->mutex);
        // The list is looked at before stop, so futures posted ahead of a stop still get their
        // callbacks and the thread ends only on an empty list.
        if (vu_llist_empty(&queue->futures)) {
            if (queue->stop) {
                velto_device_threads_mutex_unlock(queue->mutex);
                return nullptr;
            }
            // After a wakeup the loop starts over and checks the list and stop again, so a
            // spurious or late signal costs just one round.
            velto_device_threads_cond_wait(queue->condition, queue->mutex);
            velto_device_threads_mutex_unlock(queue->mutex);
            continue;
        }
        VeltoDeviceFuture* future = (VeltoDeviceFuture*)queue->futures.sentinel.next->item;
        // Unlinked before the callback runs, so that the future can be posted again from then on.
        vu_llist_erase_node(&future->futureQueueNode);
        velto_device_threads_mutex_unlock(queue->mutex);
        velto_device_future_run_callback(future);
    }
}

vc_error velto_device_future_queue_init(struct velto_device_future_queue* queue, struct velto_device_mutex* deviceLock)
{
    queue->deviceLock = deviceLock;
    queue->thread = velto_device_threads_create_thread();
    queue->mutex = velto_device_threads_create_mutex();
    queue->condition = velto_device_threads_create_condition();
    // Set before the check below, because deinit returns at once on an uninitialized queue and
    // would leak the parts that were created.
    queue->initialized = 1;
    queue->stop = 0;
    if (queue->thread == nullptr || queue->mutex == nullptr || queue->condition == nullptr) {
        velto_device_future_queue_deinit(queue);
        return VC_EC_OUT_OF_MEMORY;
    }
    // The worker reads the list as soon as it runs, so the list is set up before the thread
    // starts.
    vu_llist_init(&queue->futures);
    if (velto_device_threads_run(queue->thread, &velto_device_future_queue_run, queue) != 0) {
        velto_device_future_queue_deinit(queue);
        return VC_EC_FAILED;
    }
    return VC_EC_OK;
}

static void wake_future_queue(void* data)
{
    velto_device_threads_cond_signal(((struct velto_device_future_queue*)data)->condition);
}

void velto_device_future_queue_post(struct velto_device_future_queue* queue, VeltoDeviceFuture* future)
{
    velto_device_threads_mutex_lock(queue->mutex);
    // The node can be linked only once. Two posts before the worker gets there leave one entry,
    // and run_callback uses the callback set last.
    if (!vu_llist_node_in_list(&future->futureQueueNode)) {
        vu_llist_append(&queue->futures, &future->futureQueueNode, future);
    }
    velto_device_threads_mutex_unlock(queue->mutex);
    // A callback usually calls the API at once, which takes the device lock:
    // under that lock the worker is woken only when it is let go.
    if (queue->deviceLock != nullptr && velto_device_threads_mutex_held(queue->deviceLock)) {
        velto_device_threads_mutex_defer(queue->deviceLock, &wake_future_queue, queue);
    } else {
        wake_future_queue(queue);
    }
}

void velto_device_future_queue_remove(struct velto_device_future_queue* queue, VeltoDeviceFuture* future)
{
    if (!queue->initialized) {
        return;
    }
    velto_device_threads_mutex_lock(queue->mutex);
    vu_llist_erase_node(&future->futureQueueNode);
    velto_device_threads_mutex_unlock(queue->mutex);
}

// Must not be called from a future's callback: that runs on the worker, which would then join
// itself.
void velto_device_future_queue_stop(struct velto_device_future_queue* queue)
{
    if (!queue->initialized) {
        return;
    }
    velto_device_threads_mutex_lock(queue->mutex);
    if (queue->stop) {
        velto_device_threads_mutex_unlock(queue->mutex);
        return;
    }
    queue->stop = 1;
    velto_device_threads_cond_signal(queue->condition);
    velto_device_threads_mutex_unlock(queue->mutex);
    velto_device_threads_join(queue->thread);
}

void velto_device_future_queue_deinit(struct velto_device_future_queue* queue)
{
    if (!queue->initialized) {
        return;
    }
    velto_device_threads_free_condition(queue->condition);
    velto_device_threads_free_mutex(queue->mutex);
    velto_device_threads_free_thread(queue->thread);
    queue->condition = nullptr;
    queue->mutex = nullptr;
    queue->thread = nullptr;
    // Later calls to remove, stop and deinit now return early, so a future can still be freed
    // after its queue is gone.
    queue->initialized = 0;
}
