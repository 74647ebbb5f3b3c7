#pragma once
// Resolves one host name into IPv4 and IPv6 addresses at once and delivers
// them interleaved, IPv4 first; one family failing alone is no failure.

#include <platform/vp_platform.h>

#include <stddef.h>
#include <stdint.h>

#define VC_DNS_MULTI_RESOLVER_MAX_PER_FAMILY 4

struct vc_dns_multi_resolver {
    struct vp_platform* pl;
    char* host;  // owned while a resolution runs
    struct vp_ip_address v4[VC_DNS_MULTI_RESOLVER_MAX_PER_FAMILY];
    struct vp_ip_address v6[VC_DNS_MULTI_RESOLVER_MAX_PER_FAMILY];
    size_t v4Count;
    size_t v6Count;
    vc_error v4Status;  // VC_EC_OPERATION_IN_PROGRESS while it runs
    vc_error v6Status;
    struct vp_ip_address* out;
    size_t capacity;
    size_t* count;
    struct vp_completion_event* completion;
    struct vp_completion_event v4Completion;
    struct vp_completion_event v6Completion;
    uint8_t initialised;
};

vc_error vc_dns_multi_resolver_init(struct vc_dns_multi_resolver* resolver, struct vp_platform* pl,
                                    struct vp_ref* ownerRef);
void vc_dns_multi_resolver_deinit(struct vc_dns_multi_resolver* resolver);
// Arms the completion and resolves it once, with VC_EC_OK when at least one
// address was found.
void vc_dns_multi_resolver_resolve(struct vc_dns_multi_resolver* resolver, const char* host,
                                   struct vp_ip_address* out, size_t capacity, size_t* count,
                                   struct vp_completion_event* completion);
