#include "vm_libevent.h"
#include "vm_libevent_link.h"
#include "vm_libevent_mdns_join.h"
#include "vm_libevent_udp_batch.h"
#include "vm_libevent_udp_send.h"
#include "vm_libevent_udp_socket.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_log.h>
#include <util/vu_drops.h>
#include <util/vu_ip.h>

#include <event2/event.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* LOG_MODULE = "udp";

// The read event is persistent and edge-triggered: it stays registered from
// the bind on and fires when datagrams arrive, so a consumer that drains the
// socket costs no re-registration and no extra pass of the event loop per
// datagram. Since an edge is not repeated for datagrams that are already
// queued, `readable` remembers that the socket may hold some: it is set by
// every edge and by a read that filled its whole batch, and cleared just
// before each read attempt, so a wait armed before the socket was found empty
// completes at once.
//
// Reads take up to a batch of messages with one recvmmsg into the socket's
// own batch, made at the bind, which the next reads hand out one datagram at
// a time; with it the socket takes coalesced trains (UDP_GRO), which the
// batch splits again. A socket without a batch (no memory, the mDNS sockets)
// reads one datagram per system call. A batch that came back short found the
// socket empty, so the read after its last datagram answers "again" without
// a system call unless an edge came meanwhile.
//
// Sends are the other half of the socket (vm_libevent_udp_send.h).

// Asked of the kernel for each socket of the core; it grants at most its
// net.core.rmem_max.
static const int RECEIVE_BUFFER_BYTES = 1048576;

static struct vm_libevent_udp_socket* impl(struct vp_udp_socket* s)
{
    return reinterpret_cast<struct vm_libevent_udp_socket*>(s);
}

static bool batch_pending(const struct vm_libevent_udp_socket* s)
{
    return s->batch != nullptr && vm_libevent_udp_batch_pending(s->batch);
}

static void set_readable(struct vm_libevent_udp_socket* s, bool readable)
{
    velto_device_threads_mutex_lock(s->shared->lock);
    s->readable = readable;
    velto_device_threads_mutex_unlock(s->shared->lock);
}

static void udp_read_ready(evutil_socket_t, short, void* userData)
{
    struct vm_libevent_udp_socket* s = (struct vm_libevent_udp_socket*)userData;
    vm_libevent_mark_ready(s->shared, &s->readable, &s->recvCompletion);
}

static vc_error udp_create(struct vp_udp* udp, struct vp_udp_socket** sock)
{
    struct vm_libevent_udp_socket* s =
        (struct vm_libevent_udp_socket*)vp_calloc(1, sizeof(struct vm_libevent_udp_socket));
    if (s == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    s->sock = -1;
    s->shared = (struct vm_libevent_shared*)udp->data;
    vu_llist_node_init(&s->backlogNode);
    vm_libevent_udp_backlog_init(&s->backlog);
    *sock = reinterpret_cast<struct vp_udp_socket*>(s);
    return VC_EC_OK;
}

static void udp_abort(struct vp_udp_socket* sock)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted) {
        return;
    }
    s->aborted = true;
    // (The core aborts its sockets under the device lock, like every send.)
    vm_libevent_udp_send_stop(s);
    if (s->readEvent != nullptr) {
        // From another thread: waits for a read callback the worker is running.
        event_del(s->readEvent);
    }
    struct vp_completion_event* completion = vm_libevent_take_completion(s->shared, &s->recvCompletion);
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
    }
}

static void udp_destroy(struct vp_udp_socket* sock)
{
    if (sock == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "socket destroyed twice");
        return;
    }
    struct vm_libevent_udp_socket* s = impl(sock);
    if (!s->aborted) {
        udp_abort(sock);
    }
    if (s->readEvent != nullptr) {
        // From another thread: waits for a read callback the worker is running.
        event_free(s->readEvent);
    }
    vm_libevent_udp_send_free(s);
    if (s->sock != -1) {
        evutil_closesocket(s->sock);
    }
    vp_free(s->link);
    vm_libevent_udp_batch_free(s->batch);
    vp_free(s);
}

// Opens a non-blocking socket of the family; -1 on failure.
static evutil_socket_t open_socket(int family)
{
    evutil_socket_t fd = socket(family, SOCK_DGRAM, 0);
    if (fd == -1) {
        return -1;
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Could not set socket to nonblocking mode.");
        evutil_closesocket(fd);
        return -1;
    }
    return fd;
}

static vc_error create_read_event(struct vm_libevent_udp_socket* s)
{
    s->readEvent = event_new(s->shared->eventBase, s->sock, EV_READ | EV_PERSIST | EV_ET, &udp_read_ready, s);
    if (s->readEvent == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    // Datagrams queued before the event is added give it its first edge.
    if (event_add(s->readEvent, nullptr) != 0) {
        event_free(s->readEvent);
        s->readEvent = nullptr;
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

// Resolves a bind on an aborted socket; true when it did.
static bool bind_refused(struct vm_libevent_udp_socket* s, struct vp_completion_event* completion)
{
    if (!s->aborted) {
        return false;
    }
    VP_LOG_ERROR(LOG_MODULE, "bind called on aborted socket");
    vp_completion_event_resolve(completion, VC_EC_ABORTED);
    return true;
}

static void bind_failed(struct vm_libevent_udp_socket* s, struct vp_completion_event* completion)
{
    evutil_closesocket(s->sock);
    s->sock = -1;
    vp_completion_event_resolve(completion, VC_EC_UDP_SOCKET_CREATION_ERROR);
}

// The any address of the socket's family (type 1 IPv6, 0 IPv4) with the port.
static socklen_t any_address(int type, uint16_t port, struct sockaddr_storage* address)
{
    struct vp_ip_address any;
    memset(&any, 0, sizeof(any));
    any.type = type == 1 ? VP_IPV6 : VP_IPV4;
    return vm_libevent_to_sockaddr(&any, port, address);
}

static void udp_async_bind_port(struct vp_udp_socket* sock, uint16_t port, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (bind_refused(s, completion)) {
        return;
    }
    s->type = 1;
    s->sock = open_socket(AF_INET6);
    if (s->sock == -1) {
        s->type = 0;
        s->sock = open_socket(AF_INET);
        if (s->sock == -1) {
            VP_LOG_ERROR(LOG_MODULE, "Unable to create socket: (%i) '%s'.", errno, strerror(errno));
            vp_completion_event_resolve(completion, VC_EC_UDP_SOCKET_CREATION_ERROR);
            return;
        }
        VP_LOG_WARN(LOG_MODULE, "IPv4 socket opened since IPv6 socket creation failed");
    }

    if (s->type == 1) {
        VP_LOG_TRACE(LOG_MODULE, "Opened socket %d", (int)s->sock);
        int no = 0;
        if (setsockopt(s->sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no)) != 0) {
            VP_LOG_ERROR(LOG_MODULE, "Unable to set option: (%i) '%s'.", errno, strerror(errno));
            bind_failed(s, completion);
            return;
        }
    }
    struct sockaddr_storage address;
    socklen_t addressLength = any_address(s->type, port, &address);
    int status = bind(s->sock, (struct sockaddr*)&address, addressLength);
    int bindErrno = errno;
    VP_LOG_TRACE(LOG_MODULE, "bind returned %i", status);
    if (status != 0) {
        evutil_closesocket(s->sock);
        s->sock = -1;
        if (bindErrno == EADDRINUSE) {
            vp_completion_event_resolve(completion, VC_EC_ADDRESS_IN_USE);
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Could not create UDP socket, errno is %d", bindErrno);
            vp_completion_event_resolve(completion, VC_EC_UDP_SOCKET_CREATION_ERROR);
        }
        return;
    }
    s->batched = true;
    // Room for a client's burst while the worker is busy: 128 datagrams of
    // 1200 bytes take about 300 KB, more than the system's default.
    int room = RECEIVE_BUFFER_BYTES;
    if (setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)) != 0) {
        VP_LOG_TRACE(LOG_MODULE, "Cannot set the receive buffer (%d) %s", errno, strerror(errno));
    }
    // A coalesced train may be large, so only a socket that reads into a
    // batch takes them.
    s->batch = vm_libevent_udp_batch_new();
    if (s->batch != nullptr && !vm_libevent_udp_batch_enable_gro(s->sock)) {
        VP_LOG_TRACE(LOG_MODULE, "UDP_GRO is not available (%d) %s", errno, strerror(errno));
    }
    vp_completion_event_resolve(completion, create_read_event(s));
}

static void udp_async_recv_wait(struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted || s->readEvent == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "recv from called on aborted socket");
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    velto_device_threads_mutex_lock(s->shared->lock);
    if (s->recvCompletion != nullptr) {
        velto_device_threads_mutex_unlock(s->shared->lock);
        VP_LOG_TRACE(LOG_MODULE, "operation in progress");
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    if (s->readable || batch_pending(s)) {
        velto_device_threads_mutex_unlock(s->shared->lock);
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }
    s->recvCompletion = completion;
    velto_device_threads_mutex_unlock(s->shared->lock);
}

static bool is_transient_receive_error(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ENETUNREACH || e == ECONNRESET ||
           e == ECONNREFUSED || e == EADDRNOTAVAIL || e == EAFNOSUPPORT || e == EHOSTUNREACH;
}

// Hands out a datagram as it came from the socket: its source, and its bytes
// when the caller's buffer holds them. A datagram larger than the buffer
// would reach its consumer cut short, so it is dropped.
static vc_error deliver(const struct sockaddr_storage* address, const uint8_t* data, size_t length, bool truncated,
                        struct vp_udp_endpoint* endpoint, uint8_t* buffer, size_t bufferSize, size_t* readLength)
{
    if (truncated || length > bufferSize) {
        VP_LOG_TRACE(LOG_MODULE, "Dropped a udp packet larger than %d bytes", (int)bufferSize);
        return VC_EC_AGAIN;
    }
    if (data != buffer) {
        memcpy(buffer, data, length);
    }
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->port = vm_libevent_from_sockaddr((const struct sockaddr*)address, &endpoint->ip);
    *readLength = length;
    // The address text costs a format per datagram; only when it is logged.
    if (vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
        VP_LOG_TRACE(LOG_MODULE, "Received udp packet of size %d, from %s, port %d ", (int)length,
                     vu_ip_to_string(&endpoint->ip), endpoint->port);
    }
    return VC_EC_OK;
}

static vc_error receive_failed(struct vm_libevent_udp_socket* s, int e)
{
    if (is_transient_receive_error(e)) {
        VP_LOG_TRACE(LOG_MODULE, "(%d) '%s' in udp_recv_from %d", e, strerror(e), (int)s->sock);
        return VC_EC_AGAIN;
    }
    VP_LOG_ERROR(LOG_MODULE, "ERROR: (%d) '%s' in udp_recv_from", e, strerror(e));
    return VC_EC_UDP_SOCKET_ERROR;
}

static vc_error take_from_batch(struct vm_libevent_udp_batch* batch, struct vp_udp_endpoint* endpoint,
                                uint8_t* buffer, size_t bufferSize, size_t* readLength)
{
    size_t length = 0;
    const struct sockaddr_storage* source = nullptr;
    bool truncated = false;
    const uint8_t* data = vm_libevent_udp_batch_take(batch, &length, &source, &truncated);
    return deliver(source, data, length, truncated, endpoint, buffer, bufferSize, readLength);
}

// The interface index of the packet information that came with a datagram.
static unsigned arrival_interface(struct msghdr* message)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            return (unsigned)info.ipi_ifindex;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            return info.ipi6_ifindex;
        }
    }
    return 0;
}

static vc_error receive_one(struct vm_libevent_udp_socket* s, struct vp_udp_endpoint* endpoint, uint8_t* buffer,
                            size_t bufferSize, size_t* readLength)
{
    struct sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    struct iovec iov = {buffer, bufferSize};
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = &address;
    message.msg_namelen = sizeof(address);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(struct in_pktinfo))];
    } control;
    if (s->link != nullptr) {
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
    }
    set_readable(s, false);
    ssize_t received = recvmsg(s->sock, &message, 0);
    if (s->link != nullptr) {
        s->arrivalInterface = received >= 0 ? arrival_interface(&message) : 0;
    }
    int e = received < 0 ? errno : 0;
    if (e != EAGAIN && e != EWOULDBLOCK) {
        // Only an empty socket ends the drain; after a datagram or another
        // error more may be queued.
        set_readable(s, true);
    }
    if (received < 0) {
        return receive_failed(s, e);
    }
    return deliver(&address, buffer, (size_t)received, (message.msg_flags & MSG_TRUNC) != 0, endpoint, buffer,
                   bufferSize, readLength);
}

static vc_error udp_recv_from(struct vp_udp_socket* sock, struct vp_udp_endpoint* endpoint, uint8_t* buffer,
                              size_t bufferSize, size_t* readLength)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted) {
        return VC_EC_ABORTED;
    }
    if (batch_pending(s)) {
        return take_from_batch(s->batch, endpoint, buffer, bufferSize, readLength);
    }
    if (s->emptied) {
        s->emptied = false;
        velto_device_threads_mutex_lock(s->shared->lock);
        bool arrived = s->readable;
        velto_device_threads_mutex_unlock(s->shared->lock);
        if (!arrived) {
            return VC_EC_AGAIN;
        }
    }
    struct vm_libevent_udp_batch* batch = s->batch;
    if (batch == nullptr) {
        return receive_one(s, endpoint, buffer, bufferSize, readLength);
    }
    set_readable(s, false);
    int received = vm_libevent_udp_batch_fill(batch, s->sock);
    int e = received < 0 ? errno : 0;
    if (received == (int)VM_LIBEVENT_UDP_BATCH || (received < 0 && e != EAGAIN && e != EWOULDBLOCK)) {
        // A full batch or an error other than an empty socket may leave more queued.
        set_readable(s, true);
    }
    if (received < 0) {
        return receive_failed(s, e);
    }
    if (received == 0) {
        return VC_EC_AGAIN;
    }
    s->emptied = received < (int)VM_LIBEVENT_UDP_BATCH;
    return take_from_batch(batch, endpoint, buffer, bufferSize, readLength);
}

static uint16_t udp_get_local_port(struct vp_udp_socket* sock)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->aborted) {
        VP_LOG_ERROR(LOG_MODULE, "get local port called on aborted socket");
        return 0;
    }
    if (s->sock == -1) {
        return 0;
    }
    struct sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(s->sock, (struct sockaddr*)&address, &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(((struct sockaddr_in6*)&address)->sin6_port);
    }
    return ntohs(((struct sockaddr_in*)&address)->sin_port);
}

static const struct vp_udp_functions udpFunctions = {
    &udp_create,
    &udp_destroy,
    &udp_abort,
    &udp_async_bind_port,
    &vm_libevent_udp_async_send_to,
    &udp_async_recv_wait,
    &udp_recv_from,
    &udp_get_local_port,
    &vm_libevent_udp_try_send_to,
    &vm_libevent_udp_async_send_wait,
    &vm_libevent_udp_set_give_back,
};

void vm_libevent_udp_get_impl(struct vp_udp* module, struct vm_libevent_shared* shared)
{
    module->vptr = &udpFunctions;
    module->data = shared;
}

// The mDNS sockets are sockets of this module opened and joined differently.

static const uint16_t MDNS_PORT = 5353;

// Opens the socket of an mDNS bind (type 1 IPv6, 0 IPv4); false when the
// bind has been resolved instead.
static bool mdns_open(struct vm_libevent_udp_socket* s, int type, struct vp_completion_event* completion)
{
    if (bind_refused(s, completion)) {
        return false;
    }
    s->type = type;
    s->link = (struct vm_libevent_link_cache*)vp_calloc(1, sizeof(struct vm_libevent_link_cache));
    s->sock = s->link != nullptr ? open_socket(type == 1 ? AF_INET6 : AF_INET) : -1;
    if (s->sock == -1) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot create socket.");
        vp_completion_event_resolve(completion, VC_EC_UDP_SOCKET_CREATION_ERROR);
        return false;
    }
    // The interface each query arrived on, for the check of its source.
    int yes = 1;
    if ((type == 1 ? setsockopt(s->sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &yes, sizeof(yes))
                   : setsockopt(s->sock, IPPROTO_IP, IP_PKTINFO, &yes, sizeof(yes))) != 0) {
        VP_LOG_TRACE(LOG_MODULE, "Cannot ask for the arrival interface (%d) %s", errno, strerror(errno));
    }
    return true;
}

static void mdns_bind_ipv4(struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (!mdns_open(s, 0, completion)) {
        return;
    }
    int yes = 1;
    struct sockaddr_storage address;
    socklen_t addressLength = any_address(s->type, MDNS_PORT, &address);
    // Port reuse lets the system's own responder, if any, keep running beside us.
    if (setsockopt(s->sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
        setsockopt(s->sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes)) != 0 ||
        bind(s->sock, (struct sockaddr*)&address, addressLength) != 0) {
        bind_failed(s, completion);
        return;
    }
    struct ip_mreq group;
    memset(&group, 0, sizeof(group));
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_interface.s_addr = INADDR_ANY;
    if (setsockopt(s->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        // A LAN without a gateway has no route for the group, which is no
        // error: the group is joined on each interface instead, and what is
        // left without discovery is said as a warning.
        int e = errno;
        unsigned joined = vm_libevent_mdns_join_each_interface(s->sock);
        if (joined == 0) {
            VP_LOG_WARN(LOG_MODULE,
                        "LAN discovery over IPv4 is off: the mDNS group cannot be joined on the default interface "
                        "(%d) %s, nor on any other",
                        e, strerror(e));
        } else {
            VP_LOG_WARN(LOG_MODULE,
                        "LAN discovery over IPv4 is off on the default interface (%d) %s: it runs only on the "
                        "interfaces joined one by one (%u)",
                        e, strerror(e), joined);
        }
    }
    vp_completion_event_resolve(completion, create_read_event(s));
}

static void mdns_bind_ipv6(struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (!mdns_open(s, 1, completion)) {
        return;
    }
    int yes = 1;
    if (setsockopt(s->sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot set IPV6_V6ONLY");
    }
    struct sockaddr_storage address;
    socklen_t addressLength = any_address(s->type, MDNS_PORT, &address);
    if (setsockopt(s->sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
        setsockopt(s->sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes)) != 0) {
        bind_failed(s, completion);
        return;
    }
    if (bind(s->sock, (struct sockaddr*)&address, addressLength) != 0) {
        VP_LOG_INFO(LOG_MODULE, "bind mdns ipv6 failed (%d) %s", errno, strerror(errno));
        bind_failed(s, completion);
        return;
    }
    struct ipv6_mreq group;
    memset(&group, 0, sizeof(group));
    inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = 0;
    if (setsockopt(s->sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group)) != 0) {
        int e = errno;
        if (e == EADDRNOTAVAIL || e == ENETUNREACH || e == ENODEV || e == EAFNOSUPPORT) {
            VP_LOG_TRACE(LOG_MODULE, "Cannot add ipv6 default membership (%d) %s", e, strerror(e));
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Cannot add ipv6 default membership (%d) %s", e, strerror(e));
        }
    }
    vp_completion_event_resolve(completion, create_read_event(s));
}

static bool mdns_last_source_on_link(struct vp_udp_socket* sock, const struct vp_udp_endpoint* source)
{
    struct vm_libevent_udp_socket* s = impl(sock);
    if (s->link == nullptr) {
        return false;
    }
    return vm_libevent_source_on_link_now(s->link, &source->ip, s->arrivalInterface, vm_libevent_now_ms());
}

static const struct vp_mdns_udp_bind_functions mdnsBindFunctions = {&mdns_bind_ipv4, &mdns_bind_ipv6,
                                                                    &mdns_last_source_on_link};

void vm_libevent_mdns_udp_bind_get_impl(struct vp_mdns_udp_bind* module, struct vm_libevent_shared* shared)
{
    module->vptr = &mdnsBindFunctions;
    module->data = shared;
}
