#pragma once
// Platform start and stop over libevent: the event base, the event-queue
// thread, which also runs the event base's loop, and the module records of
// the device's platform.

#include <modules/event_queue/thread_event_queue.h>
#include <modules/libevent/vm_libevent.h>
#include <modules/libevent/vm_libevent_loop.h>
#include <modules/mdns/vm_mdns_server.h>
#include <platform/vp_platform.h>

#include <atomic>

struct event_base;
struct velto_device_mutex;

struct velto_platform_libevent {
    struct event_base* eventBase;
    struct vm_libevent_shared shared;
    uint8_t sharedInitialised;
    struct vm_libevent_dns dns;
    uint8_t dnsInitialised;
    struct vm_libevent_loop loop;
    uint8_t loopInitialised;
    struct thread_event_queue eventQueue;
    uint8_t eventQueueInitialised;
    struct vp_event_queue eq;
    std::atomic<uint8_t> stopped;
    struct vp_mdns_udp_bind mdnsBind;
    struct vm_mdns_server mdnsServer;
    uint8_t mdnsInitialised;
    struct velto_device_mutex* deviceLock;  // not owned
};

// Creates the platform state and fills the platform record's UDP, TCP,
// timestamp, DNS, event queue, local address and mDNS modules. Every failure is
// logged; the state is then released again.
vc_error velto_platform_libevent_init(struct vp_platform* pl, struct velto_device_mutex* deviceLock,
                                      struct velto_platform_libevent** out);
// Idempotent: ends the event-queue thread, then runs what is left, events and
// I/O callbacks, on the calling thread with the device lock.
void velto_platform_libevent_stop(struct velto_platform_libevent* platform);
void velto_platform_libevent_free(struct velto_platform_libevent* platform);
// Stops the mDNS responder and completes the completion.
void velto_platform_close_mdns(struct velto_platform_libevent* platform, struct vp_completion_event* completion);

void velto_platform_set_udp(struct vp_platform* pl, const struct vp_udp* module);
void velto_platform_set_tcp(struct vp_platform* pl, const struct vp_tcp* module);
void velto_platform_set_timestamp(struct vp_platform* pl, const struct vp_timestamp* module);
void velto_platform_set_dns(struct vp_platform* pl, const struct vp_dns* module);
void velto_platform_set_event_queue(struct vp_platform* pl, const struct vp_event_queue* module);
void velto_platform_set_local_ip(struct vp_platform* pl, const struct vp_local_ip* module);
void velto_platform_set_mdns(struct vp_platform* pl, const struct vp_mdns* module);
