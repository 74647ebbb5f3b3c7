#pragma once
// Threads, mutexes and condition variables of the device runtime. Each object
// is allocated on its own and handed around by pointer.

#include <stdbool.h>
#include <stdint.h>

struct velto_device_mutex;
struct velto_device_condition;
struct velto_device_thread;

struct velto_device_mutex* velto_device_threads_create_mutex(void);
void velto_device_threads_free_mutex(struct velto_device_mutex* mutex);
struct velto_device_condition* velto_device_threads_create_condition(void);
void velto_device_threads_free_condition(struct velto_device_condition* condition);

struct velto_device_thread* velto_device_threads_create_thread(void);
// 0 when the thread runs function(data); non-zero when it could not be started.
int velto_device_threads_run(struct velto_device_thread* thread, void* (*function)(void* data), void* data);
void velto_device_threads_join(struct velto_device_thread* thread);
// Names the calling thread for debuggers and profilers (at most 15 characters).
void velto_device_threads_name_current(const char* name);
void velto_device_threads_free_thread(struct velto_device_thread* thread);

void velto_device_threads_mutex_lock(struct velto_device_mutex* mutex);
// Lets the mutex go, then runs what its holder deferred to this moment.
void velto_device_threads_mutex_unlock(struct velto_device_mutex* mutex);
// True when the calling thread holds the mutex.
bool velto_device_threads_mutex_held(const struct velto_device_mutex* mutex);
// Runs action(data) once the calling thread, which holds the mutex, lets it
// go (or waits on a condition with it); the same action deferred twice runs
// once. For wake-ups: a thread woken while the lock it will take first is
// still held only goes to sleep again on that lock.
void velto_device_threads_mutex_defer(struct velto_device_mutex* mutex, void (*action)(void* data), void* data);
void velto_device_threads_cond_wait(struct velto_device_condition* condition, struct velto_device_mutex* mutex);
void velto_device_threads_cond_timed_wait(struct velto_device_condition* condition, struct velto_device_mutex* mutex,
                                          uint32_t milliseconds);
// Wakes one waiter.
void velto_device_threads_cond_signal(struct velto_device_condition* condition);
// Wakes every waiter.
void velto_device_threads_cond_broadcast(struct velto_device_condition* condition);
