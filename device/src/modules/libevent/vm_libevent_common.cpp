/*
 * Holds what the modules of one platform share: process-wide libevent setup, completion slots
 * under a lock, conversion between socket addresses and device addresses, and the monotonic clock.
 * vm_libevent_put_completion parks a completion in a slot; vm_libevent_mark_ready or
 * vm_libevent_take_completion empties it again. All three touch the slot under shared->lock and do
 * any resolving after the unlock. vm_libevent_init has to succeed before slots are used, because
 * it creates that lock.
 */
#include "vm_libevent.h"
#include "vm_libevent_udp_send_batch.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>

#include <event2/thread.h>

#include <netinet/in.h>

#include <mutex>
#include <signal.h>
#include <string.h>
#include <time.h>

namespace {
std::mutex globalMutex;
int globalRefs = 0;
// Kept apart from the count, which falls back to zero with the last device: when the count goes 1,
// 0, 1 the setup still runs once.
bool globalInitialised = false;
}  // namespace

void vm_libevent_global_ref(void)
{
    std::lock_guard<std::mutex> lock(globalMutex);
    if (globalRefs++ == 0 && !globalInitialised) {
        // libevent's thread support is process-wide and cannot be turned off
        // again safely, so it stays on for later devices.
        evthread_use_pthreads();
        // A peer closing a TCP connection must not end the process.
        signal(SIGPIPE, SIG_IGN);
        globalInitialised = true;
    }
}

void vm_libevent_global_unref(void)
{
    std::lock_guard<std::mutex> lock(globalMutex);
    if (globalRefs > 0) {
        globalRefs--;
    }
}

vc_error vm_libevent_init(struct vm_libevent_shared* shared, struct event_base* eventBase)
{
    shared->eventBase = eventBase;
    // The fields not set here, udpSendBatch among them, stay as the caller left them.
    // vm_libevent_deinit frees that batch, so the struct has to arrive zeroed.
    vu_llist_init(&shared->backlogged);
    shared->lock = velto_device_threads_create_mutex();
    if (shared->lock == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

void vm_libevent_deinit(struct vm_libevent_shared* shared)
{
    velto_device_threads_free_mutex(shared->lock);
    shared->lock = nullptr;
    vm_libevent_udp_send_batch_free(shared->udpSendBatch);
    shared->udpSendBatch = nullptr;
}

struct vp_completion_event* vm_libevent_take_completion(struct vm_libevent_shared* shared,
                                                       struct vp_completion_event** slot)
{
    velto_device_threads_mutex_lock(shared->lock);
    // Reading and clearing in one hold of the lock gives the completion to a single taker, so two
    // racing callers cannot both resolve it; the loser gets null.
    struct vp_completion_event* completion = *slot;
    *slot = nullptr;
    velto_device_threads_mutex_unlock(shared->lock);
    return completion;
}

bool vm_libevent_put_completion(struct vm_libevent_shared* shared, struct vp_completion_event** slot,
                                struct vp_completion_event* completion)
{
    velto_device_threads_mutex_lock(shared->lock);
    bool empty = *slot == nullptr;
    if (empty) {
        *slot = completion;
    }
    velto_device_threads_mutex_unlock(shared->lock);
    if (!empty) {
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
    }
    return empty;
}

void vm_libevent_mark_ready(struct vm_libevent_shared* shared, bool* ready, struct vp_completion_event** slot)
{
    // The flag and the slot change in one hold of the lock, so code that looks at both under it
    // sees either neither change or both.
    velto_device_threads_mutex_lock(shared->lock);
    *ready = true;
    struct vp_completion_event* completion = *slot;
    *slot = nullptr;
    velto_device_threads_mutex_unlock(shared->lock);
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OK);
    }
}

socklen_t vm_libevent_to_sockaddr(const struct vp_ip_address* ip, uint16_t port, struct sockaddr_storage* address)
{
    // Clears what is not set below, such as the IPv6 scope id and flow label.
    memset(address, 0, sizeof(*address));
    if (ip->type == VP_IPV6) {
        struct sockaddr_in6* a = (struct sockaddr_in6*)address;
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, ip->ip, 16);
        a->sin6_port = htons(port);
        return sizeof(*a);
    }
    struct sockaddr_in* a = (struct sockaddr_in*)address;
    a->sin_family = AF_INET;
    memcpy(&a->sin_addr, ip->ip, 4);
    a->sin_port = htons(port);
    return sizeof(*a);
}

uint16_t vm_libevent_from_sockaddr(const struct sockaddr* address, struct vp_ip_address* ip)
{
    memset(ip, 0, sizeof(*ip));
    if (address->sa_family == AF_INET6) {
        const struct sockaddr_in6* a = (const struct sockaddr_in6*)address;
        ip->type = VP_IPV6;
        memcpy(ip->ip, &a->sin6_addr, 16);
        return ntohs(a->sin6_port);
    }
    const struct sockaddr_in* a = (const struct sockaddr_in*)address;
    ip->type = VP_IPV4;
    // An IPv4 address takes the first 4 bytes of the array; the rest stay zero from the memset.
    memcpy(ip->ip, &a->sin_addr, 4);
    return ntohs(a->sin_port);
}

// A monotonic clock: a step of the wall clock must not freeze or fire every
// timer of the device. The 32-bit value wraps like every device timestamp.
uint32_t vm_libevent_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The sum is made in 64 bits and cut only on return: 4294967 s and 296000000 ns give
    // 4294967296 ms, which is 2^32 and returns as 0.
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

uint64_t vm_libevent_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static uint32_t monotonic_now_ms(struct vp_timestamp*)
{
    return vm_libevent_now_ms();
}

static const struct vp_timestamp_functions timestampFunctions = {&monotonic_now_ms};

void vm_libevent_timestamp_get_impl(struct vp_timestamp* module)
{
    module->vptr = &timestampFunctions;
    module->data = nullptr;
}

