#pragma once
// UDP sockets of the platform.

#include "vc_error.h"
#include "vp_types.h"

#include <stdbool.h>

struct vp_udp;
struct vp_udp_socket;
struct vp_completion_event;

struct vp_udp_functions {
    vc_error (*create)(struct vp_udp* udp, struct vp_udp_socket** sock);
    void (*destroy)(struct vp_udp_socket* sock);
    void (*abort)(struct vp_udp_socket* sock);
    void (*async_bind_port)(struct vp_udp_socket* sock, uint16_t port, struct vp_completion_event* completion);
    void (*async_send_to)(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                          const uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion);
    void (*async_recv_wait)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
    vc_error (*recv_from)(struct vp_udp_socket* sock, struct vp_udp_endpoint* endpoint, uint8_t* buffer,
                          size_t bufferSize, size_t* readLength);
    uint16_t (*get_local_port)(struct vp_udp_socket* sock);
    // Sends now or not at all, for a sender that keeps what the socket
    // refuses: VC_EC_AGAIN when the socket's buffer is full and nothing was
    // taken; async_send_wait then tells when to try again. Other failures are
    // those of async_send_to.
    vc_error (*try_send_to)(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                            const uint8_t* buffer, uint16_t bufferSize);
    // Completes when the socket may take a datagram again (at once when it
    // may now), with VC_EC_ABORTED when the socket is aborted first.
    void (*async_send_wait)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
};

struct vp_udp {
    const struct vp_udp_functions* vptr;
    void* data;
};

vc_error vp_udp_create(struct vp_udp* udp, struct vp_udp_socket** sock);
void vp_udp_destroy(struct vp_udp* udp, struct vp_udp_socket* sock);
void vp_udp_abort(struct vp_udp* udp, struct vp_udp_socket* sock);
void vp_udp_async_bind_port(struct vp_udp* udp, struct vp_udp_socket* sock, uint16_t port,
                            struct vp_completion_event* completion);
void vp_udp_async_send_to(struct vp_udp* udp, struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                          const uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion);
void vp_udp_async_recv_wait(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_completion_event* completion);
vc_error vp_udp_recv_from(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_udp_endpoint* endpoint,
                          uint8_t* buffer, size_t bufferSize, size_t* readLength);
uint16_t vp_udp_get_local_port(struct vp_udp* udp, struct vp_udp_socket* sock);
// VC_EC_NOT_SUPPORTED from a platform without them.
vc_error vp_udp_try_send_to(struct vp_udp* udp, struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                            const uint8_t* buffer, uint16_t bufferSize);
void vp_udp_async_send_wait(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_completion_event* completion);

// IPv4-mapped addresses compare equal to their IPv4 form.
bool vp_ip_is_equal(const struct vp_ip_address* a, const struct vp_ip_address* b);
bool vp_udp_endpoint_is_equal(const struct vp_udp_endpoint* a, const struct vp_udp_endpoint* b);

// Sockets of the mDNS responder: bound to port 5353 and joined to the group.
struct vp_mdns_udp_bind_functions {
    void (*async_bind_mdns_ipv4)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
    void (*async_bind_mdns_ipv6)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
    // Whether the source of the datagram last read from such a socket is on
    // the link of the interface it arrived on (a link-local address, or one
    // in a subnet of that interface). NULL when the platform cannot tell.
    bool (*last_source_on_link)(struct vp_udp_socket* sock, const struct vp_udp_endpoint* source);
};

struct vp_mdns_udp_bind {
    const struct vp_mdns_udp_bind_functions* vptr;
    void* data;
};
