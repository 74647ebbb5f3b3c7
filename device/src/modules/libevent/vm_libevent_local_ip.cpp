#include "vm_libevent.h"
#include "vm_libevent_interfaces.h"

#include <platform/vp_log.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* LOG_MODULE = "local_ip";

// Public resolvers toward which the route is looked up. Connecting a UDP
// socket sends nothing; it only makes the kernel choose the local address.
static const char* PROBE_IPV4 = "8.8.8.8";
static const char* PROBE_IPV6 = "2001:4860:4860::8888";
static const uint16_t PROBE_PORT = 4567;

static bool local_address(int family, struct vp_ip_address* out)
{
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd == -1) {
        return false;
    }
    bool found = false;
    struct sockaddr_storage target;
    memset(&target, 0, sizeof(target));
    socklen_t targetLength;
    if (family == AF_INET) {
        struct sockaddr_in* a = (struct sockaddr_in*)&target;
        a->sin_family = AF_INET;
        a->sin_port = htons(PROBE_PORT);
        inet_pton(AF_INET, PROBE_IPV4, &a->sin_addr);
        targetLength = sizeof(*a);
    } else {
        struct sockaddr_in6* a = (struct sockaddr_in6*)&target;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(PROBE_PORT);
        inet_pton(AF_INET6, PROBE_IPV6, &a->sin6_addr);
        targetLength = sizeof(*a);
    }
    if (connect(fd, (struct sockaddr*)&target, targetLength) == 0) {
        struct sockaddr_storage local;
        socklen_t localLength = sizeof(local);
        if (getsockname(fd, (struct sockaddr*)&local, &localLength) != 0) {
            VP_LOG_ERROR(LOG_MODULE, "getsockname failed");
        } else {
            static const uint8_t any[16] = {0};
            vm_libevent_from_sockaddr((struct sockaddr*)&local, out);
            found = memcmp(out->ip, any, out->type == VP_IPV6 ? 16 : 4) != 0;
        }
    }
    close(fd);
    return found;
}

// On a LAN without a default route the lookup above finds nothing: then the
// first address of an interface that is up is the device's address there.
static bool lan_address(int family, struct vp_ip_address* out)
{
    struct vm_libevent_interface first;
    if (vm_libevent_lan_interfaces(family, &first, 1) == 0) {
        return false;
    }
    *out = first.address;
    return true;
}

static size_t get_local_ips(struct vp_local_ip*, struct vp_ip_address* addresses, size_t addressesSize)
{
    size_t count = 0;
    const int families[2] = {AF_INET, AF_INET6};
    for (int family : families) {
        if (count < addressesSize &&
            (local_address(family, &addresses[count]) || lan_address(family, &addresses[count]))) {
            count++;
        }
    }
    return count;
}

static const struct vp_local_ip_functions localIpFunctions = {&get_local_ips};

void vm_libevent_local_ip_get_impl(struct vp_local_ip* module)
{
    module->vptr = &localIpFunctions;
    module->data = nullptr;
}
