/*
 * Looks up one host name for IPv4 and IPv6 in parallel and merges both answers into the caller's
 * array. A resolve starts two lookups, each with its own result array and completion event; their
 * callbacks store a status and call finish, which acts only once neither status is still in
 * progress. One resolver runs one resolve at a time, and a non-null completion marks it as busy.
 * The output array, the count and the completion stay the caller's and must remain valid until the
 * completion resolves.
 */
#include "vc_dns_multi_resolver.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_ip.h>
#include <util/vu_string.h>

#include <string.h>

static const char* LOG_MODULE = "dns";

static void finish(struct vc_dns_multi_resolver* resolver)
{
    if (resolver->v4Status == VC_EC_OPERATION_IN_PROGRESS || resolver->v6Status == VC_EC_OPERATION_IN_PROGRESS) {
        return;
    }
    // Cleared, like the host below, before the completion resolves, so that the resolver is idle
    // again if the caller starts its next resolve from there.
    struct vp_completion_event* completion = resolver->completion;
    resolver->completion = nullptr;
    vc_error ec = VC_EC_OK;
    *resolver->count = 0;
    if (resolver->v4Status != VC_EC_OK && resolver->v6Status != VC_EC_OK) {
        VP_LOG_INFO(LOG_MODULE, "Failed to resolve hostname: %s with error: %s", resolver->host,
                    vc_error_message(resolver->v4Status));
        ec = resolver->v4Status;
    } else {
        size_t v4 = resolver->v4Status == VC_EC_OK ? resolver->v4Count : 0;
        size_t v6 = resolver->v6Status == VC_EC_OK ? resolver->v6Count : 0;
        size_t n = 0;
        // Takes one address of each family per round; the longer list then goes on alone. With 3
        // IPv4 addresses, 1 IPv6 address and a capacity of 4 the order is v4[0], v6[0], v4[1],
        // v4[2].
        for (size_t i = 0; n < resolver->capacity && (i < v4 || i < v6); i++) {
            if (i < v4) {
                resolver->out[n++] = resolver->v4[i];
            }
            // The IPv4 address of the same round may have taken the last slot.
            if (i < v6 && n < resolver->capacity) {
                resolver->out[n++] = resolver->v6[i];
            }
        }
        *resolver->count = n;
        VP_LOG_INFO(LOG_MODULE, "Hostname: %s resolved to %d IPs", resolver->host, (int)n);
        for (size_t i = 0; i < n; i++) {
            VP_LOG_INFO(LOG_MODULE, "  resolved IP #%d: %s", (int)(i + 1), vu_ip_to_string(&resolver->out[i]));
        }
    }
    vp_free(resolver->host);
    resolver->host = nullptr;
    vp_completion_event_resolve(completion, ec);
}

static void v4_done(vc_error ec, void* userData)
{
    struct vc_dns_multi_resolver* resolver = (struct vc_dns_multi_resolver*)userData;
    resolver->v4Status = ec;
    finish(resolver);
}

static void v6_done(vc_error ec, void* userData)
{
    struct vc_dns_multi_resolver* resolver = (struct vc_dns_multi_resolver*)userData;
    resolver->v6Status = ec;
    finish(resolver);
}

vc_error vc_dns_multi_resolver_init(struct vc_dns_multi_resolver* resolver, struct vp_platform* pl,
                                    struct vp_ref* ownerRef)
{
    memset(resolver, 0, sizeof(*resolver));
    resolver->pl = pl;
    vc_error ec = vp_completion_event_init(&pl->eq, &resolver->v4Completion, &v4_done, resolver, ownerRef);
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &resolver->v6Completion, &v6_done, resolver, ownerRef);
    }
    resolver->initialised = 1;
    return ec;
}

void vc_dns_multi_resolver_deinit(struct vc_dns_multi_resolver* resolver)
{
    if (!resolver->initialised) {
        return;
    }
    vp_completion_event_deinit(&resolver->v4Completion);
    vp_completion_event_deinit(&resolver->v6Completion);
    vp_free(resolver->host);
    resolver->host = nullptr;
    resolver->initialised = 0;
}

void vc_dns_multi_resolver_resolve(struct vc_dns_multi_resolver* resolver, const char* host,
                                   struct vp_ip_address* out, size_t capacity, size_t* count,
                                   struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    *count = 0;
    if (resolver->completion != nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "DNS resolve requested while a resolve is already in progress");
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    // The lookups outlive this call, and finish logs the name, so the resolver keeps its own copy.
    resolver->host = vu_strdup(host, vp_get_allocator());
    if (resolver->host == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Out of memory, cannot resolve the host");
        vp_completion_event_resolve(completion, VC_EC_OUT_OF_MEMORY);
        return;
    }
    resolver->out = out;
    resolver->capacity = capacity;
    resolver->count = count;
    resolver->completion = completion;
    resolver->v4Count = 0;
    resolver->v6Count = 0;
    // Both are set before either lookup starts. If IPv4 completed while v6Status still held the
    // result of an earlier resolve, finish would deliver without waiting for IPv6.
    resolver->v4Status = VC_EC_OPERATION_IN_PROGRESS;
    resolver->v6Status = VC_EC_OPERATION_IN_PROGRESS;
    vp_dns_async_resolve_v4(&resolver->pl->dns, resolver->host, resolver->v4, VC_DNS_MULTI_RESOLVER_MAX_PER_FAMILY,
                            &resolver->v4Count, &resolver->v4Completion);
    vp_dns_async_resolve_v6(&resolver->pl->dns, resolver->host, resolver->v6, VC_DNS_MULTI_RESOLVER_MAX_PER_FAMILY,
                            &resolver->v6Count, &resolver->v6Completion);
}
