/*
 * Tries a group membership by interface index on each listed interface that can multicast, and
 * points outgoing multicast at the first that accepts. A failure is logged and the walk goes on,
 * so one bad interface does not cost the others their membership.
 */
#include "vm_libevent_mdns_join.h"

#include "vm_libevent_interfaces.h"

#include <platform/vp_log.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

static const char* LOG_MODULE = "udp";

// More interfaces than a device has in practice; the rest stay out.
#define MAX_INTERFACES 16

// Names the interface by index alone, the address fields staying zero. On false, errno still holds
// the reason for the caller's log line.
static bool send_on(int sock, unsigned interfaceIndex)
{
    struct ip_mreqn request;
    memset(&request, 0, sizeof(request));
    request.imr_ifindex = (int)interfaceIndex;
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) == 0;
}

unsigned vm_libevent_mdns_join_each_interface(int sock)
{
    struct vm_libevent_interface interfaces[MAX_INTERFACES];
    size_t count = vm_libevent_lan_interfaces(AF_INET, interfaces, MAX_INTERFACES);
    unsigned joined = 0;
    for (size_t i = 0; i < count; i++) {
        if (!interfaces[i].multicast) {
            continue;
        }
        struct ip_mreqn request;
        memset(&request, 0, sizeof(request));
        inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
        request.imr_ifindex = (int)interfaces[i].index;
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
            // Saved first, since if_indextoname may overwrite errno.
            int e = errno;
            char name[IF_NAMESIZE] = "?";
            if_indextoname(interfaces[i].index, name);
            VP_LOG_WARN(LOG_MODULE,
                        "LAN discovery over IPv4 is off on interface %s: cannot join the mDNS group (%d) %s", name,
                        e, strerror(e));
            continue;
        }
        VP_LOG_TRACE(LOG_MODULE, "Added ipv4 membership on interface %u", interfaces[i].index);
        // The count is still 0 just for the first successful join. If interface 2 refuses and 3
        // and 4 accept, multicast leaves on 3 and the result is 2.
        if (joined++ == 0 && !send_on(sock, interfaces[i].index)) {
            VP_LOG_TRACE(LOG_MODULE, "Cannot send multicast on interface %u (%d) %s", interfaces[i].index, errno,
                         strerror(errno));
        }
    }
    return joined;
}
