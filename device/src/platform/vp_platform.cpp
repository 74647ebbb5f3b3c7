/*
 * Forwards the core's calls to the function tables that the platform installed, so the core never
 * names an implementation. Most wrappers only pick the table entry; the record passed first serves
 * to find it and often is not passed on. The asynchronous ones also arm the completion before they
 * start the operation. Some modules and entries are optional, and their wrappers turn a missing
 * one into an error code, an empty result or no action. The clock arithmetic and address
 * comparison are done here, without the platform.
 */
#include "vp_platform.h"

#include "vp_completion_event.h"
#include "vp_log.h"

#include <util/vu_ip.h>

#include <string.h>

static const char* LOG_MODULE = "vp_platform";

vc_error vp_event_queue_create_event(struct vp_event_queue* eq, vp_event_callback callback, void* userData,
                                     struct vp_event** event)
{
    return eq->vptr->create_event(eq, callback, userData, event);
}

void vp_event_queue_destroy_event(struct vp_event_queue* eq, struct vp_event* event)
{
    // Cleanup code can call this whether or not the event was created, provided the pointer
    // started out as NULL.
    if (event == nullptr) {
        return;
    }
    eq->vptr->destroy_event(event);
}

void vp_event_queue_post(struct vp_event_queue* eq, struct vp_event* event)
{
    eq->vptr->post_event(event);
}

bool vp_event_queue_post_maybe_double(struct vp_event_queue* eq, struct vp_event* event)
{
    return eq->vptr->post_event_maybe_double(event);
}

void vp_event_queue_cancel(struct vp_event_queue* eq, struct vp_event* event)
{
    eq->vptr->cancel_event(event);
}

void vp_event_queue_post_timed(struct vp_event_queue* eq, struct vp_event* event, uint32_t milliseconds)
{
    eq->vptr->post_timed_event(event, milliseconds);
}

uint32_t vp_timestamp_now_ms(struct vp_timestamp* ts)
{
    return ts->vptr->now_ms(ts);
}

uint32_t vp_timestamp_future(struct vp_timestamp* ts, uint32_t ms)
{
    // The sum may wrap, which is intended: 15 ms after 4294967286 is stamp 5.
    return vp_timestamp_now_ms(ts) + ms;
}

bool vp_timestamp_passed(struct vp_timestamp* ts, uint32_t stamp)
{
    // The unsigned subtraction wraps and the cast makes the distance signed. With stamp 5 and the
    // clock at 4294967286 the result is 15, so the stamp is still ahead; once the clock reads 5
    // the result is 0 and it has passed. This holds only for stamps less than 2^31 ms (about 24.8
    // days) away: one further ahead would look passed already.
    return (int32_t)(stamp - vp_timestamp_now_ms(ts)) <= 0;
}

bool vp_timestamp_less_or_equal(uint32_t a, uint32_t b)
{
    // A plain a <= b would fail across the wrap: 4294967286 comes before 5, and the signed
    // difference of -15 says so. The two stamps must lie less than 2^31 ms apart.
    return (int32_t)(a - b) <= 0;
}

uint32_t vp_timestamp_difference(uint32_t a, uint32_t b)
{
    // Gives the time from b to a, so a must be the later stamp: a = 5 and b = 4294967286 give 15.
    // Swapped operands give a huge value instead of a negative one, as 10 - 12 becomes 4294967294.
    return a - b;
}

vc_error vp_udp_create(struct vp_udp* udp, struct vp_udp_socket** sock)
{
    return udp->vptr->create(udp, sock);
}

void vp_udp_destroy(struct vp_udp* udp, struct vp_udp_socket* sock)
{
    udp->vptr->destroy(sock);
}

void vp_udp_abort(struct vp_udp* udp, struct vp_udp_socket* sock)
{
    udp->vptr->abort(sock);
}

void vp_udp_async_bind_port(struct vp_udp* udp, struct vp_udp_socket* sock, uint16_t port,
                            struct vp_completion_event* completion)
{
    // Arming has to come first, because the platform may resolve the completion from another
    // thread before the call below returns. The other asynchronous wrappers keep the same order.
    vp_completion_event_arm(completion);
    udp->vptr->async_bind_port(sock, port, completion);
}

void vp_udp_async_send_to(struct vp_udp* udp, struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                          const uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    udp->vptr->async_send_to(sock, endpoint, buffer, bufferSize, completion);
}

void vp_udp_async_recv_wait(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    udp->vptr->async_recv_wait(sock, completion);
}

vc_error vp_udp_recv_from(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_udp_endpoint* endpoint,
                          uint8_t* buffer, size_t bufferSize, size_t* readLength)
{
    return udp->vptr->recv_from(sock, endpoint, buffer, bufferSize, readLength);
}

uint16_t vp_udp_get_local_port(struct vp_udp* udp, struct vp_udp_socket* sock)
{
    return udp->vptr->get_local_port(sock);
}

vc_error vp_udp_try_send_to(struct vp_udp* udp, struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                            const uint8_t* buffer, uint16_t bufferSize)
{
    // try_send_to, async_send_wait and set_give_back are optional entries. This answer tells the
    // sender to use vp_udp_async_send_to instead.
    if (udp->vptr->try_send_to == nullptr) {
        return VC_EC_NOT_SUPPORTED;
    }
    return udp->vptr->try_send_to(sock, endpoint, buffer, bufferSize);
}

void vp_udp_async_send_wait(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_completion_event* completion)
{
    // Armed before the test because the unsupported branch resolves the completion as well. The
    // caller thus gets VC_EC_NOT_SUPPORTED in its callback and needs no second error path.
    vp_completion_event_arm(completion);
    if (udp->vptr->async_send_wait == nullptr) {
        vp_completion_event_resolve(completion, VC_EC_NOT_SUPPORTED);
        return;
    }
    udp->vptr->async_send_wait(sock, completion);
}

void vp_udp_set_give_back(struct vp_udp* udp, struct vp_udp_socket* sock, vp_udp_give_back_handler handler,
                          void* owner)
{
    if (udp->vptr->set_give_back != nullptr) {
        udp->vptr->set_give_back(sock, handler, owner);
    }
}

bool vp_ip_is_equal(const struct vp_ip_address* a, const struct vp_ip_address* b)
{
    // The comparison works on copies, so the caller's addresses stay unchanged. Each conversion
    // reads the original and writes the copy, which keeps its input and output apart.
    struct vp_ip_address ca = *a;
    struct vp_ip_address cb = *b;
    if (vu_ip_is_v4_mapped(&ca)) {
        vu_ip_convert_v4_mapped_to_v4(a, &ca);
    }
    if (vu_ip_is_v4_mapped(&cb)) {
        vu_ip_convert_v4_mapped_to_v4(b, &cb);
    }
    // Tested after the conversion, so a mapped address and its plain IPv4 form have the same type
    // by now. A genuine IPv6 address never equals an IPv4 one.
    if (ca.type != cb.type) {
        return false;
    }
    // Only the first 4 bytes of an IPv4 address have a meaning. Comparing all 16 could make equal
    // addresses differ through leftover bytes.
    if (ca.type == VP_IPV4) {
        return memcmp(ca.ip, cb.ip, 4) == 0;
    }
    return memcmp(ca.ip, cb.ip, 16) == 0;
}

bool vp_udp_endpoint_is_equal(const struct vp_udp_endpoint* a, const struct vp_udp_endpoint* b)
{
    return a->port == b->port && vp_ip_is_equal(&a->ip, &b->ip);
}

vc_error vp_tcp_create(struct vp_tcp* tcp, struct vp_tcp_socket** sock)
{
    return tcp->vptr->create(tcp, sock);
}

void vp_tcp_destroy(struct vp_tcp* tcp, struct vp_tcp_socket* sock)
{
    tcp->vptr->destroy(sock);
}

void vp_tcp_async_connect(struct vp_tcp* tcp, struct vp_tcp_socket* sock, const struct vp_ip_address* address,
                          uint16_t port, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    tcp->vptr->async_connect(sock, address, port, completion);
}

void vp_tcp_async_write(struct vp_tcp* tcp, struct vp_tcp_socket* sock, const void* data, size_t dataLength,
                        struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    tcp->vptr->async_write(sock, data, dataLength, completion);
}

void vp_tcp_async_read(struct vp_tcp* tcp, struct vp_tcp_socket* sock, void* buffer, size_t bufferSize,
                       size_t* readLength, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    tcp->vptr->async_read(sock, buffer, bufferSize, readLength, completion);
}

void vp_tcp_shutdown(struct vp_tcp* tcp, struct vp_tcp_socket* sock)
{
    tcp->vptr->shutdown(sock);
}

void vp_tcp_abort(struct vp_tcp* tcp, struct vp_tcp_socket* sock)
{
    tcp->vptr->abort(sock);
}

void vp_dns_async_resolve_v4(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    dns->vptr->async_resolve_v4(dns, host, ips, ipsSize, ipsResolved, completion);
}

void vp_dns_async_resolve_v6(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion)
{
    vp_completion_event_arm(completion);
    dns->vptr->async_resolve_v6(dns, host, ips, ipsSize, ipsResolved, completion);
}

size_t vp_local_ip_get_local_ips(struct vp_local_ip* localIp, struct vp_ip_address* addresses, size_t addressesSize)
{
    // The address array is left untouched in this case, so callers must go by the returned count.
    if (localIp->vptr == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Missing local ip implementation");
        return 0;
    }
    return localIp->vptr->get_local_ips(localIp, addresses, addressesSize);
}

void vp_mdns_publish_service(struct vp_mdns* mdns, uint16_t port, const char* instanceName,
                             struct vu_string_set* subtypes, struct vu_string_map* txtItems)
{
    // Without an mDNS module the service simply stays unannounced, and the caller is not told.
    if (mdns->vptr != nullptr) {
        mdns->vptr->publish_service(mdns, port, instanceName, subtypes, txtItems);
    }
}

void vp_mdns_unpublish_service(struct vp_mdns* mdns)
{
    if (mdns->vptr != nullptr) {
        mdns->vptr->unpublish_service(mdns);
    }
}

vc_error vp_platform_random(struct vp_platform* pl, uint8_t* buffer, size_t bufferSize)
{
    // The buffer is not written when there is no random source, so its bytes must not be used
    // unless the result is VC_EC_OK.
    if (pl->random == nullptr) {
        return VC_EC_NOT_SUPPORTED;
    }
    return pl->random(pl, buffer, bufferSize);
}

struct vp_communication_buffer* vp_communication_buffer_new(struct vp_platform* pl)
{
    // The buffer functions get no platform argument, so an implementation has to reach its memory
    // without one.
    return pl->buf.alloc();
}

void vp_communication_buffer_free(struct vp_platform* pl, struct vp_communication_buffer* buffer)
{
    pl->buf.free(buffer);
}

uint8_t* vp_communication_buffer_start(struct vp_platform* pl, struct vp_communication_buffer* buffer)
{
    return pl->buf.start(buffer);
}

uint16_t vp_communication_buffer_size(struct vp_platform* pl, struct vp_communication_buffer* buffer)
{
    return pl->buf.size(buffer);
}
