/*
 * Builds the device's platform on one libevent event base and takes it down again. Init sets up
 * the parts in dependency order, marks each with a flag, copies the module records into the
 * caller's platform record and starts the event-queue thread last. Stop ends that thread and
 * drains the remaining work on the calling thread, and free then releases what the flags say
 * exists.
 */
#include "velto_platform_libevent.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>

#include <event2/event.h>

#include <new>

static const char* LOG_MODULE = "platform";

// Serves a half-built platform as well as a complete one, since the flags tell which parts to
// undo. mDNS goes first and the event base last, because the parts in between were built on that
// base. The destructor is called by hand, as the object was placed in vp_calloc memory and cannot
// be deleted.
static void release(struct velto_platform_libevent* platform)
{
    if (platform->mdnsInitialised) {
        vm_mdns_server_deinit(&platform->mdnsServer);
    }
    if (platform->eventQueueInitialised) {
        thread_event_queue_deinit(&platform->eventQueue);
    }
    if (platform->loopInitialised) {
        vm_libevent_loop_deinit(&platform->loop);
    }
    if (platform->dnsInitialised) {
        vm_libevent_dns_deinit(&platform->dns);
    }
    if (platform->sharedInitialised) {
        vm_libevent_deinit(&platform->shared);
    }
    if (platform->eventBase != nullptr) {
        event_base_free(platform->eventBase);
    }
    platform->~velto_platform_libevent();
    vp_free(platform);
    vm_libevent_global_unref();
}

vc_error velto_platform_libevent_init(struct vp_platform* pl, struct velto_device_mutex* deviceLock,
                                      struct velto_platform_libevent** out)
{
    VP_LOG_TRACE(LOG_MODULE, "initializing platform");
    vm_libevent_global_ref();
    void* block = vp_calloc(1, sizeof(struct velto_platform_libevent));
    if (block == nullptr) {
        VP_LOG_TRACE(LOG_MODULE, "Cannot allocate memory libevent_platform");
        vm_libevent_global_unref();
        return VC_EC_OUT_OF_MEMORY;
    }
    // The empty parentheses value-initialise the struct, so the flags start at 0 and release can
    // be called from here on.
    struct velto_platform_libevent* platform = new (block) velto_platform_libevent();
    platform->deviceLock = deviceLock;

    platform->eventBase = event_base_new();
    if (platform->eventBase == nullptr) {
        VP_LOG_TRACE(LOG_MODULE, "Cannot allocate memory for event_base_new");
        release(platform);
        return VC_EC_OUT_OF_MEMORY;
    }
    if (vm_libevent_init(&platform->shared, platform->eventBase) != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "vm_libevent_init failed");
        release(platform);
        return VC_EC_FAILED;
    }
    platform->sharedInitialised = 1;

    struct vp_udp udp;
    struct vp_tcp tcp;
    struct vp_timestamp ts;
    struct vp_dns dns;
    struct vp_local_ip localIp;
    vm_libevent_udp_get_impl(&udp, &platform->shared);
    vm_libevent_tcp_get_impl(&tcp, &platform->shared);
    vm_libevent_timestamp_get_impl(&ts);
    vm_libevent_local_ip_get_impl(&localIp);

    vc_error ec = vm_libevent_loop_init(&platform->loop, platform->eventBase);
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "vm_libevent_loop_init failed");
        release(platform);
        return ec;
    }
    platform->loopInitialised = 1;
    // The loop keeps the address of a field inside shared, so shared has to outlive it; release
    // takes the loop down before shared.
    platform->loop.wokeAt = &platform->shared.wokeAt;
    ec = thread_event_queue_init(&platform->eventQueue, deviceLock, &ts);
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "thread_event_queue_init failed");
        release(platform);
        return ec;
    }
    platform->eventQueueInitialised = 1;
    // Filled before DNS and mDNS are set up, since both are handed this record. It is a member and
    // not a local, so its address stays valid after init returns.
    thread_event_queue_get_impl(&platform->eq, &platform->eventQueue);
    // One thread waits for sockets and for posted events alike.
    struct thread_event_queue_waiter waiter;
    // The waiter and the turn hooks are both installed before thread_event_queue_start, so the
    // thread finds them in place from its first wait.
    vm_libevent_loop_get_waiter(&platform->loop, &waiter);
    thread_event_queue_set_waiter(&platform->eventQueue, &waiter);
    // What the core sends in one turn goes out together.
    struct thread_event_queue_turn turn = {&vm_libevent_udp_turn_begin, &vm_libevent_udp_turn_end, &platform->shared};
    thread_event_queue_set_turn(&platform->eventQueue, &turn);

    ec = vm_libevent_dns_init(&platform->dns, platform->eventBase, deviceLock, &platform->eq);
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "vm_libevent_dns_init failed");
        release(platform);
        return ec;
    }
    platform->dnsInitialised = 1;
    vm_libevent_dns_get_impl(&dns, &platform->dns);

    vm_libevent_mdns_udp_bind_get_impl(&platform->mdnsBind, &platform->shared);
    ec = vm_mdns_server_init(&platform->mdnsServer, &platform->eq, &udp, &platform->mdnsBind, &localIp, &ts);
    platform->mdnsInitialised = 1;
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "vm_mdns_server_init failed");
        release(platform);
        return ec;
    }
    struct vp_mdns mdns;
    vm_mdns_server_get_impl(&platform->mdnsServer, &mdns);

    // The platform record is complete before the queue thread starts, so an event run there does
    // not meet a module that is still unset.
    velto_platform_set_udp(pl, &udp);
    velto_platform_set_tcp(pl, &tcp);
    velto_platform_set_timestamp(pl, &ts);
    velto_platform_set_dns(pl, &dns);
    velto_platform_set_event_queue(pl, &platform->eq);
    velto_platform_set_local_ip(pl, &localIp);
    velto_platform_set_mdns(pl, &mdns);

    *out = platform;
    ec = thread_event_queue_start(&platform->eventQueue);
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "cannot start the event queue thread");
    }
    return ec;
}

void velto_platform_libevent_stop(struct velto_platform_libevent* platform)
{
    if (platform == nullptr || platform->stopped.load()) {
        return;
    }
    // DNS and mDNS are stopped ahead of the queue, and whatever they still post or leave on the
    // event base is picked up by the drain below.
    if (platform->dnsInitialised) {
        vm_libevent_dns_stop(&platform->dns);
    }
    if (platform->mdnsInitialised) {
        vm_mdns_server_stop(&platform->mdnsServer);
    }
    platform->stopped.store(1);
    thread_event_queue_stop(&platform->eventQueue);
    vm_libevent_loop_stop(&platform->loop);
    // Queued events go first; the event base is polled, without blocking, only once the queue has
    // nothing to run. A poll may post new events, so the loop goes round again until
    // event_base_loop returns 1, meaning no events are registered. The limit of 1000 passes ends
    // the drain even if some event stays registered.
    for (int pass = 0; pass < 1000; pass++) {
        if (thread_event_queue_run_one(&platform->eventQueue)) {
            continue;
        }
        if (event_base_loop(platform->eventBase, EVLOOP_NONBLOCK) == 1) {
            break;
        }
    }
}

void velto_platform_libevent_free(struct velto_platform_libevent* platform)
{
    if (platform == nullptr) {
        return;
    }
    release(platform);
}

void velto_platform_close_mdns(struct velto_platform_libevent* platform, struct vp_completion_event* completion)
{
    vm_mdns_server_close(&platform->mdnsServer, completion);
}

// Like the setters after it, copies the whole record, so the caller's record may be a local;
// objects that the record points to must still outlive the platform's use of them.
void velto_platform_set_udp(struct vp_platform* pl, const struct vp_udp* module)
{
    pl->udp = *module;
}

void velto_platform_set_tcp(struct vp_platform* pl, const struct vp_tcp* module)
{
    pl->tcp = *module;
}

void velto_platform_set_timestamp(struct vp_platform* pl, const struct vp_timestamp* module)
{
    pl->timestamp = *module;
}

void velto_platform_set_dns(struct vp_platform* pl, const struct vp_dns* module)
{
    pl->dns = *module;
}

void velto_platform_set_event_queue(struct vp_platform* pl, const struct vp_event_queue* module)
{
    pl->eq = *module;
}

void velto_platform_set_local_ip(struct vp_platform* pl, const struct vp_local_ip* module)
{
    pl->localIp = *module;
}

void velto_platform_set_mdns(struct vp_platform* pl, const struct vp_mdns* module)
{
    pl->mdns = *module;
}
