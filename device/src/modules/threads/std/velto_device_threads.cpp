/*
 * Wraps std::thread, std::mutex and std::condition_variable behind plain pointers for the device
 * runtime. Each object is built in place in a block from vp_calloc, so its own free function has
 * to end it: that runs the destructor and then vp_free. A mutex also carries a mark of its holder
 * and a short list of actions put off by that holder. Unlock copies the list while it still has
 * the lock and runs the copy after letting go; a condition wait runs the list just before it
 * sleeps, with the lock still taken.
 */
#include "velto_device_threads.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>

static const char* LOG_MODULE = "threads";

namespace {
// Its address tells the threads apart.
thread_local char threadTag;

// Deferred actions a holder may keep at once; one more runs at once.
const int MAX_DEFERRED = 4;

struct deferred_action {
    void (*action)(void* data);
    void* data;
};
}  // namespace

struct velto_device_mutex {
    std::mutex mutex;
    // Address of the holder's threadTag, or null while nobody holds the mutex. Atomic because
    // threads that don't hold the mutex read it too.
    std::atomic<const char*> owner{nullptr};
    // Touched only by the holder.
    deferred_action deferred[MAX_DEFERRED];
    // Stays within 0 to MAX_DEFERRED; entries from this index on are stale.
    int deferredCount = 0;
};

// Takes the holder's deferred actions; the caller runs them.
static int take_deferred(struct velto_device_mutex* mutex, deferred_action* out)
{
    int n = mutex->deferredCount;
    for (int i = 0; i < n; i++) {
        out[i] = mutex->deferred[i];
    }
    // Emptied while the mutex is still held, so no later holder runs the same actions again.
    mutex->deferredCount = 0;
    return n;
}

static void run_deferred(const deferred_action* actions, int n)
{
    for (int i = 0; i < n; i++) {
        actions[i].action(actions[i].data);
    }
}

struct velto_device_condition {
    std::condition_variable condition;
};

struct velto_device_thread {
    std::thread thread;
    void* (*function)(void* data);
    void* data;
    bool started;
};

struct velto_device_mutex* velto_device_threads_create_mutex(void)
{
    void* block = vp_calloc(1, sizeof(velto_device_mutex));
    if (block == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate mutex");
        return nullptr;
    }
    // The block is raw memory to C++; the placement new starts the lifetime of the std::mutex and
    // sets the member defaults.
    return new (block) velto_device_mutex();
}

void velto_device_threads_free_mutex(struct velto_device_mutex* mutex)
{
    if (mutex == nullptr) {
        return;
    }
    mutex->~velto_device_mutex();
    vp_free(mutex);
}

struct velto_device_condition* velto_device_threads_create_condition(void)
{
    void* block = vp_calloc(1, sizeof(velto_device_condition));
    if (block == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate condition");
        return nullptr;
    }
    return new (block) velto_device_condition();
}

void velto_device_threads_free_condition(struct velto_device_condition* condition)
{
    if (condition == nullptr) {
        return;
    }
    condition->~velto_device_condition();
    vp_free(condition);
}

struct velto_device_thread* velto_device_threads_create_thread(void)
{
    void* block = vp_calloc(1, sizeof(velto_device_thread));
    if (block == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate thread");
        return nullptr;
    }
    velto_device_thread* thread = new (block) velto_device_thread();
    VP_LOG_TRACE(LOG_MODULE, "Allocated thread: %p", (void*)thread);
    return thread;
}

static void velto_device_threads_trampoline(struct velto_device_thread* thread)
{
    // Reads the handle from the new thread, so the handle must outlive it. What the function
    // returns is dropped.
    thread->function(thread->data);
}

int velto_device_threads_run(struct velto_device_thread* thread, void* (*function)(void* data), void* data)
{
    VP_LOG_TRACE(LOG_MODULE, "creating thread: %p", (void*)thread);
    // Both fields are set before the std::thread exists, as the trampoline may read them at once.
    // The handle must not still own an unjoined thread: assigning over a joinable std::thread ends
    // the process.
    thread->function = function;
    thread->data = data;
    try {
        thread->thread = std::thread(&velto_device_threads_trampoline, thread);
    } catch (const std::system_error&) {
        return 1;
    }
    thread->started = true;
    return 0;
}

void velto_device_threads_name_current(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

void velto_device_threads_join(struct velto_device_thread* thread)
{
    // Does nothing for a thread that was not started or has been joined already, so a second join
    // is harmless.
    if (thread->started && thread->thread.joinable()) {
        thread->thread.join();
    }
}

void velto_device_threads_free_thread(struct velto_device_thread* thread)
{
    if (thread == nullptr) {
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "freeing thread: %p", (void*)thread);
    // Blocks until the thread's function returns. Destroying a std::thread that is still joinable
    // would call std::terminate.
    if (thread->thread.joinable()) {
        // Never leave a running thread behind an unjoined handle.
        thread->thread.join();
    }
    thread->~velto_device_thread();
    vp_free(thread);
}

void velto_device_threads_mutex_lock(struct velto_device_mutex* mutex)
{
    mutex->mutex.lock();
    mutex->owner.store(&threadTag, std::memory_order_relaxed);
}

void velto_device_threads_mutex_unlock(struct velto_device_mutex* mutex)
{
    deferred_action actions[MAX_DEFERRED];
    int n = take_deferred(mutex, actions);
    // Cleared before the unlock; afterwards it could wipe out the mark of the next holder.
    mutex->owner.store(nullptr, std::memory_order_relaxed);
    mutex->mutex.unlock();
    // Works on the local copy and no longer touches the mutex, so an action may lock it again
    // here.
    run_deferred(actions, n);
}

bool velto_device_threads_mutex_held(const struct velto_device_mutex* mutex)
{
    // Relaxed order is enough: a thread stores just its own tag or null, so it finds its own tag
    // here exactly when its own last store put it there.
    return mutex->owner.load(std::memory_order_relaxed) == &threadTag;
}

void velto_device_threads_mutex_defer(struct velto_device_mutex* mutex, void (*action)(void* data), void* data)
{
    for (int i = 0; i < mutex->deferredCount; i++) {
        if (mutex->deferred[i].action == action && mutex->deferred[i].data == data) {
            return;
        }
    }
    // With four different actions kept, a fifth runs right here, under the lock, while a repeat of
    // a kept one has already returned above. An action must therefore not lock this mutex itself.
    if (mutex->deferredCount == MAX_DEFERRED) {
        action(data);
        return;
    }
    mutex->deferred[mutex->deferredCount++] = {action, data};
}

// A wait lets the mutex go as well: what was deferred runs before it.
static void before_wait(struct velto_device_mutex* mutex)
{
    deferred_action actions[MAX_DEFERRED];
    // The argument is evaluated first, so the array is filled before run_deferred reads it. The
    // mutex is still locked while these actions run.
    run_deferred(actions, take_deferred(mutex, actions));
    mutex->owner.store(nullptr, std::memory_order_relaxed);
}

void velto_device_threads_cond_wait(struct velto_device_condition* condition, struct velto_device_mutex* mutex)
{
    before_wait(mutex);
    // Adopts the lock the caller already holds; locking again would deadlock.
    std::unique_lock<std::mutex> lock(mutex->mutex, std::adopt_lock);
    // May also return without a signal, so callers test their condition again in a loop.
    condition->condition.wait(lock);
    // Leaves the mutex locked for the caller; without it the unique_lock would unlock on return.
    lock.release();
    mutex->owner.store(&threadTag, std::memory_order_relaxed);
}

void velto_device_threads_cond_timed_wait(struct velto_device_condition* condition, struct velto_device_mutex* mutex,
                                          uint32_t milliseconds)
{
    before_wait(mutex);
    std::unique_lock<std::mutex> lock(mutex->mutex, std::adopt_lock);
    // The outcome is not reported: after a timeout or a signal alike the caller holds the mutex
    // and has to look at its own state.
    condition->condition.wait_for(lock, std::chrono::milliseconds(milliseconds));
    lock.release();
    mutex->owner.store(&threadTag, std::memory_order_relaxed);
}

void velto_device_threads_cond_signal(struct velto_device_condition* condition)
{
    condition->condition.notify_one();
}

void velto_device_threads_cond_broadcast(struct velto_device_condition* condition)
{
    condition->condition.notify_all();
}
