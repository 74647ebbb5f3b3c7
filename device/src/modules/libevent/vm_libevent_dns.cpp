/*
 * Resolves host names to IPv4 or IPv6 addresses through libevent's evdns. async_resolve answers
 * address literals at once; for a name it allocates a lookup, puts it in dns->lookups and starts
 * the request. The answer callback stores the outcome under lookupLock and resolves the lookup's
 * own completion, which brings vm_libevent_dns_lookup_done to the event queue; that copies the
 * addresses out, completes the caller and drops the lookup. For shutdown, vm_libevent_dns_stop
 * refuses new lookups and cancels pending ones, and vm_libevent_dns_deinit then frees the
 * resolver.
 */
#include "vm_libevent.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>
#include <platform/vp_ref.h>

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

static const char* LOG_MODULE = "dns";

// The resolver's non-recoverable failure, after which the name servers are
// read again from the system.
static const int DNS_NON_RECOVERABLE = 11003;

// One resolve in flight. ips and ipsResolved point into the caller's memory, which has to stay
// valid until callerCompletion resolves. request is non-null only while there is a handle that may
// still be cancelled; it is guarded by lookupLock, as is the place in the list.
struct vm_libevent_dns_lookup {
    struct vp_completion_event* callerCompletion;
    struct vp_completion_event completion;
    struct evdns_getaddrinfo_request* request;
    int result;                   // from the event base's callback
    struct evutil_addrinfo* answers;
    struct vp_ip_address* ips;
    size_t ipsSize;
    size_t* ipsResolved;
    int family;
    struct vm_libevent_dns* dns;
    struct vu_llist_node node;
    struct vp_ref ref;
};

static void vm_libevent_dns_lookup_free(struct vp_ref* ref)
{
    struct vm_libevent_dns_lookup* lookup =
        (struct vm_libevent_dns_lookup*)((uint8_t*)ref - offsetof(struct vm_libevent_dns_lookup, ref));
    vp_completion_event_deinit(&lookup->completion);
    vp_free(lookup);
}

// Runs in the event base's loop, or inside evdns_getaddrinfo itself when the outcome is known at
// once. It leaves the caller's buffers and the name servers alone and hands that work to the event
// queue.
static void vm_libevent_dns_answer(int result, struct evutil_addrinfo* answers, void* userData)
{
    struct vm_libevent_dns_lookup* lookup = (struct vm_libevent_dns_lookup*)userData;
    struct vm_libevent_dns* dns = lookup->dns;
    velto_device_threads_mutex_lock(dns->lookupLock);
    // Leaving the list tells async_resolve that the answer has come and keeps cancel_pending from
    // finding this lookup.
    vu_llist_erase_node(&lookup->node);
    lookup->request = nullptr;
    lookup->result = result;
    lookup->answers = answers;
    velto_device_threads_mutex_unlock(dns->lookupLock);
    vp_completion_event_resolve(&lookup->completion, VC_EC_OK);
}

// The error code passed in is ignored, since the answer callback resolves with VC_EC_OK whatever
// happened; the real outcome is in lookup->result.
static void vm_libevent_dns_lookup_done(vc_error, void* userData)
{
    struct vm_libevent_dns_lookup* lookup = (struct vm_libevent_dns_lookup*)userData;
    struct vm_libevent_dns* dns = lookup->dns;
    size_t count = 0;
    vc_error ec;
    if (lookup->result == 0) {
        // Stops at the caller's capacity: with ipsSize 2 and four IPv4 answers, the first two are
        // copied and count ends at 2. Answers of another family use up no room.
        for (struct evutil_addrinfo* a = lookup->answers; a != nullptr && count < lookup->ipsSize; a = a->ai_next) {
            if (a->ai_family != lookup->family) {
                continue;
            }
            vm_libevent_from_sockaddr(a->ai_addr, &lookup->ips[count]);
            count++;
        }
        // A successful answer without one address of the wanted family is reported as no data, not
        // as success with an empty list.
        ec = count > 0 ? VC_EC_OK : VC_EC_NO_DATA;
    } else {
        if (lookup->result == DNS_NON_RECOVERABLE && !dns->stopped) {
            // The old servers are removed and requests suspended before the file is read, and
            // resumed once the new servers are in place. This lookup still fails; later ones use
            // the new list. After a stop the resolver is left as it is.
            evdns_base_clear_nameservers_and_suspend(dns->dnsBase);
            evdns_base_resolv_conf_parse(dns->dnsBase, DNS_OPTIONS_ALL, "/etc/resolv.conf");
            evdns_base_resume(dns->dnsBase);
        }
        ec = VC_EC_UNKNOWN;
    }
    *lookup->ipsResolved = count;
    // The count and addresses are in place before the caller is completed. The evdns list can be
    // freed afterwards because the addresses were copied out of it.
    vp_completion_event_resolve(lookup->callerCompletion, ec);
    if (lookup->answers != nullptr) {
        evutil_freeaddrinfo(lookup->answers);
        lookup->answers = nullptr;
    }
    vp_ref_drop(&lookup->ref);
}

static void async_resolve(struct vp_dns* module, int family, const char* host, struct vp_ip_address* ips,
                          size_t ipsSize, size_t* ipsResolved, struct vp_completion_event* completion)
{
    struct vm_libevent_dns* dns = (struct vm_libevent_dns*)module->data;
    *ipsResolved = 0;
    if (ipsSize == 0) {
        vp_completion_event_resolve(completion, VC_EC_NO_DATA);
        return;
    }
    if (dns->stopped) {
        vp_completion_event_resolve(completion, VC_EC_STOPPED);
        return;
    }
    uint8_t literal[16];
    bool isV4 = inet_pton(AF_INET, host, literal) == 1;
    bool isV6 = !isV4 && inet_pton(AF_INET6, host, literal) == 1;
    if (isV4 || isV6) {
        if ((family == AF_INET) != isV4) {
            vp_completion_event_resolve(completion, VC_EC_NO_DATA);
            return;
        }
        memset(&ips[0], 0, sizeof(ips[0]));
        ips[0].type = isV4 ? VP_IPV4 : VP_IPV6;
        memcpy(ips[0].ip, literal, isV4 ? 4 : 16);
        *ipsResolved = 1;
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }

    struct vm_libevent_dns_lookup* lookup =
        (struct vm_libevent_dns_lookup*)vp_calloc(1, sizeof(struct vm_libevent_dns_lookup));
    if (lookup == nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OUT_OF_MEMORY);
        return;
    }
    vp_ref_init(&lookup->ref, nullptr, &vm_libevent_dns_lookup_free);
    if (vp_completion_event_init(&dns->eq, &lookup->completion, &vm_libevent_dns_lookup_done, lookup,
                                 &lookup->ref) != VC_EC_OK) {
        vp_ref_drop(&lookup->ref);
        vp_completion_event_resolve(completion, VC_EC_OUT_OF_MEMORY);
        return;
    }
    lookup->callerCompletion = completion;
    lookup->ips = ips;
    lookup->ipsSize = ipsSize;
    lookup->ipsResolved = ipsResolved;
    lookup->family = family;
    lookup->dns = dns;
    vu_llist_node_init(&lookup->node);
    // Armed before the request starts, because the answer callback may resolve it inside the
    // evdns_getaddrinfo call.
    vp_completion_event_arm(&lookup->completion);

    velto_device_threads_mutex_lock(dns->lookupLock);
    // The node has to be in the list before the call too: the answer callback erases it, and its
    // absence afterwards means that the answer has come.
    vu_llist_append(&dns->lookups, &lookup->node, lookup);
    velto_device_threads_mutex_unlock(dns->lookupLock);

    struct evutil_addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Naming one socket type keeps evdns from listing the same address once for each type. The
    // service "443" only sets the port of the answers, which is dropped when they are copied.
    hints.ai_socktype = SOCK_DGRAM;
    struct evdns_getaddrinfo_request* request =
        evdns_getaddrinfo(dns->dnsBase, host, "443", &hints, &vm_libevent_dns_answer, lookup);

    // The answer may already have come inside the call; then there is no
    // handle to keep.
    velto_device_threads_mutex_lock(dns->lookupLock);
    if (vu_llist_node_in_list(&lookup->node)) {
        lookup->request = request;
    }
    velto_device_threads_mutex_unlock(dns->lookupLock);
}

static void async_resolve_v4(struct vp_dns* module, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion)
{
    async_resolve(module, AF_INET, host, ips, ipsSize, ipsResolved, completion);
}

static void async_resolve_v6(struct vp_dns* module, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion)
{
    async_resolve(module, AF_INET6, host, ips, ipsSize, ipsResolved, completion);
}

static const struct vp_dns_functions dnsFunctions = {&async_resolve_v4, &async_resolve_v6};

void vm_libevent_dns_get_impl(struct vp_dns* module, struct vm_libevent_dns* dns)
{
    module->vptr = &dnsFunctions;
    module->data = dns;
}

vc_error vm_libevent_dns_init(struct vm_libevent_dns* dns, struct event_base* eventBase,
                              struct velto_device_mutex* deviceLock, struct vp_event_queue* eq)
{
    memset(dns, 0, sizeof(*dns));
    dns->eventBase = eventBase;
    dns->deviceLock = deviceLock;
    dns->eq = *eq;
    vu_llist_init(&dns->lookups);
    dns->lookupLock = velto_device_threads_create_mutex();
    if (dns->lookupLock == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    dns->dnsBase = evdns_base_new(eventBase, 0);
    if (dns->dnsBase == nullptr) {
        velto_device_threads_free_mutex(dns->lookupLock);
        dns->lookupLock = nullptr;
        return VC_EC_OUT_OF_MEMORY;
    }
    int status = evdns_base_resolv_conf_parse(dns->dnsBase, DNS_OPTIONS_ALL, "/etc/resolv.conf");
    if (status != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Could not configure name servers %d", status);
        // No lookup can have started yet, so there are no requests to fail. The null pointers left
        // behind make vm_libevent_dns_stop return before it schedules anything.
        evdns_base_free(dns->dnsBase, 0);
        dns->dnsBase = nullptr;
        velto_device_threads_free_mutex(dns->lookupLock);
        dns->lookupLock = nullptr;
        return (vc_error)1;
    }
    return VC_EC_OK;
}

// Cancelling runs in the event base's loop (on the event-queue worker, or on
// the draining thread once that has ended), where every answer is delivered,
// so no handle is freed under it.
static void cancel_pending(evutil_socket_t, short, void* userData)
{
    struct vm_libevent_dns* dns = (struct vm_libevent_dns*)userData;
    // The lock is released around each cancel, because a cancelled request's answer takes it and
    // edits the list. The search therefore starts from the head each time: with three handles
    // pending it makes four passes, the last finding none.
    for (;;) {
        struct evdns_getaddrinfo_request* request = nullptr;
        velto_device_threads_mutex_lock(dns->lookupLock);
        VU_LLIST_FOREACH(struct vm_libevent_dns_lookup, lookup, &dns->lookups) {
            if (lookup->request != nullptr) {
                request = lookup->request;
                // Clearing the handle makes the next pass skip this lookup even if its answer has
                // not been delivered yet, so no request is cancelled twice.
                lookup->request = nullptr;
                break;
            }
        }
        velto_device_threads_mutex_unlock(dns->lookupLock);
        if (request == nullptr) {
            return;
        }
        evdns_getaddrinfo_cancel(request);
    }
}

void vm_libevent_dns_stop(struct vm_libevent_dns* dns)
{
    // The device lock covers only the flag. Reading the old value in the same hold lets just the
    // first call schedule the cancelling.
    velto_device_threads_mutex_lock(dns->deviceLock);
    bool wasStopped = dns->stopped;
    dns->stopped = 1;
    velto_device_threads_mutex_unlock(dns->deviceLock);
    if (wasStopped || dns->dnsBase == nullptr) {
        return;
    }
    struct timeval now = {0, 0};
    // A zero timeout runs cancel_pending on a coming pass of the loop, so the pending lookups
    // finish only if the base is run after this call.
    event_base_once(dns->eventBase, -1, EV_TIMEOUT, &cancel_pending, dns, &now);
}

void vm_libevent_dns_deinit(struct vm_libevent_dns* dns)
{
    if (dns->dnsBase != nullptr) {
        // Fails the requests that are still pending; their answers finish them.
        evdns_base_free(dns->dnsBase, 1);
        dns->dnsBase = nullptr;
    }
    // Freed after the resolver, since answers to the requests failed above take this lock.
    velto_device_threads_free_mutex(dns->lookupLock);
    dns->lookupLock = nullptr;
}
