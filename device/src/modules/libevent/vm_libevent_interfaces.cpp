/*
 * Lists the usable LAN interfaces by walking the system's address list once, filtering by flags
 * and family, and keeping the first address of each interface index.
 */
#include "vm_libevent_interfaces.h"

#include "vm_libevent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

static bool listed(const struct vm_libevent_interface* out, size_t count, unsigned index)
{
    for (size_t i = 0; i < count; i++) {
        if (out[i].index == index) {
            return true;
        }
    }
    return false;
}

size_t vm_libevent_lan_interfaces(int family, struct vm_libevent_interface* out, size_t capacity)
{
    struct ifaddrs* list = nullptr;
    if (capacity == 0 || getifaddrs(&list) != 0) {
        return 0;
    }
    size_t count = 0;
    for (struct ifaddrs* ifa = list; ifa != nullptr && count < capacity; ifa = ifa->ifa_next) {
        // An interface without an address appears with a null ifa_addr, so that test has to come
        // before the family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family || (ifa->ifa_flags & IFF_UP) == 0 ||
            (ifa->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&((struct sockaddr_in6*)ifa->ifa_addr)->sin6_addr)) {
            continue;
        }
        unsigned index = if_nametoindex(ifa->ifa_name);
        // The system lists one entry per address, so an interface with two IPv4 addresses comes up
        // twice and the second is skipped. Index 0 means that the name no longer resolves to an
        // interface.
        if (index == 0 || listed(out, count, index)) {
            continue;
        }
        struct vm_libevent_interface* entry = &out[count++];
        memset(entry, 0, sizeof(*entry));
        entry->index = index;
        entry->multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        vm_libevent_from_sockaddr(ifa->ifa_addr, &entry->address);
    }
    freeifaddrs(list);
    return count;
}
