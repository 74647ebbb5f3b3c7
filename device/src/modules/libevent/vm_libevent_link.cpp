/*
 * Decides whether a datagram's sender is on the local link. The source is first reduced to plain
 * IPv4 if it is a mapped address, then accepted if link-local, else compared with the subnets
 * configured on the arrival interface. vm_libevent_source_on_link_now supplies that list from a
 * cache, which it refills from the system when it is too old.
 */
#include "vm_libevent_link.h"

#include "vm_libevent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
struct vp_ip_address unmapped(const struct vp_ip_address* ip)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    struct vp_ip_address out = *ip;
    if (ip->type == VP_IPV6 && memcmp(ip->ip, prefix, 12) == 0) {
        memset(&out, 0, sizeof(out));
        out.type = VP_IPV4;
        memcpy(out.ip, ip->ip + 12, 4);
    }
    return out;
}

bool link_local(const struct vp_ip_address* ip)
{
    if (ip->type == VP_IPV4) {
        return ip->ip[0] == 169 && ip->ip[1] == 254;
    }
    // The range is fe80::/10, so only the top two bits of the second byte count: 0xbf & 0xc0 is
    // 0x80 and matches, 0xc0 & 0xc0 is 0xc0 and does not.
    return ip->ip[0] == 0xfe && (ip->ip[1] & 0xc0) == 0x80;
}

bool in_subnet(const struct vp_ip_address* source, const struct vm_libevent_link_address* entry)
{
    if (entry->address.type != source->type) {
        return false;
    }
    size_t bytes = source->type == VP_IPV4 ? 4 : 16;
    bool anyMask = false;
    for (size_t i = 0; i < bytes; i++) {
        uint8_t mask = entry->netmask.ip[i];
        anyMask = anyMask || mask != 0;
        if ((source->ip[i] & mask) != (entry->address.ip[i] & mask)) {
            return false;
        }
    }
    // A zero mask would put the whole internet on the link.
    return anyMask;
}

void read_addresses(struct vm_libevent_link_cache* cache)
{
    // Emptied first, so a failed read leaves no old subnets and only link-local sources pass until
    // the next refresh.
    cache->count = 0;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (struct ifaddrs* ifa = list; ifa != nullptr && cache->count < VM_LIBEVENT_LINK_ADDRESSES; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        struct vm_libevent_link_address* entry = &cache->addresses[cache->count++];
        memset(entry, 0, sizeof(*entry));
        entry->interfaceIndex = if_nametoindex(ifa->ifa_name);
        vm_libevent_from_sockaddr(ifa->ifa_addr, &entry->address);
        // The netmask's family field is not always set.
        struct sockaddr_storage mask;
        memset(&mask, 0, sizeof(mask));
        memcpy(&mask, ifa->ifa_netmask,
               ifa->ifa_addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
        mask.ss_family = ifa->ifa_addr->sa_family;
        vm_libevent_from_sockaddr((struct sockaddr*)&mask, &entry->netmask);
    }
    freeifaddrs(list);
}

} // namespace

bool vm_libevent_source_on_link(const struct vp_ip_address* source, unsigned arrivalInterface,
                                const struct vm_libevent_link_address* addresses, size_t count)
{
    struct vp_ip_address ip = unmapped(source);
    if (link_local(&ip)) {
        return true;
    }
    for (size_t i = 0; i < count; i++) {
        if ((arrivalInterface == 0 || addresses[i].interfaceIndex == arrivalInterface) &&
            in_subnet(&ip, &addresses[i])) {
            return true;
        }
    }
    return false;
}

bool vm_libevent_source_on_link_now(struct vm_libevent_link_cache* cache, const struct vp_ip_address* source,
                                    unsigned arrivalInterface, uint32_t nowMs)
{
    // The unsigned difference survives the clock's wrap: read at 4294967000 and asked at 704, the
    // age is 1000 ms and the list is read again.
    if (!cache->valid || (uint32_t)(nowMs - cache->readAt) >= VM_LIBEVENT_LINK_REFRESH_MS) {
        read_addresses(cache);
        // Set even when the read failed, so a failing system call is retried once per refresh
        // interval and not for each datagram.
        cache->valid = true;
        cache->readAt = nowMs;
    }
    return vm_libevent_source_on_link(source, arrivalInterface, cache->addresses, cache->count);
}
