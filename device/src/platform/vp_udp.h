#pragma once
// UDP sockets of the platform.

#include "vc_error.h"
#include "vp_types.h"

#include <stdbool.h>

struct vp_udp;
struct vp_udp_socket;
struct vp_completion_event;

// A datagram that the platform held for a try_send_to sender and that the
// socket then had no room for, handed back to that sender (see set_give_back).
typedef void (*vp_udp_give_back_handler)(void* owner, const uint8_t* buffer, uint16_t length);

struct vp_udp_functions {
    vc_error (*create)(struct vp_udp* udp, struct vp_udp_socket** sock);
    void (*destroy)(struct vp_udp_socket* sock);
    void (*abort)(struct vp_udp_socket* sock);
    void (*async_bind_port)(struct vp_udp_socket* sock, uint16_t port, struct vp_completion_event* completion);
    // Sends one datagram; the buffer is the caller's again once the call
    // returns. Completes with VC_EC_OK once the socket has the datagram: the
    // kernel took it, or the platform keeps a copy that goes out in order
    // after what the socket already has. When the kernel has no room, the
    // copy waits in a bounded queue of the socket until it is writable and
    // the completion comes only when the kernel took it; with that queue full
    // the datagram is dropped and completes with VC_EC_FAILED_TO_SEND_PACKET,
    // as a network error does. VC_EC_ABORTED on an aborted socket, and for
    // what still waits when the socket is aborted.
    void (*async_send_to)(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                          const uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion);
    void (*async_recv_wait)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
    vc_error (*recv_from)(struct vp_udp_socket* sock, struct vp_udp_endpoint* endpoint, uint8_t* buffer,
                          size_t bufferSize, size_t* readLength);
    uint16_t (*get_local_port)(struct vp_udp_socket* sock);
    // For a sender that keeps what the socket refuses, in order:
    // - VC_EC_OK: the kernel took the datagram.
    // - VC_EC_OPERATION_STARTED: only on a socket with a give-back handler;
    //   the platform holds a copy, to send it together with the datagrams
    //   that follow it. Should the socket then have no room, the copy comes
    //   back through the handler and later ones answer VC_EC_AGAIN.
    // - VC_EC_AGAIN: nothing was taken, as the socket had no room (now, or
    //   for a held datagram since the last async_send_wait);
    //   async_send_wait tells when to try again.
    // - Other failures are those of async_send_to, for this datagram only.
    vc_error (*try_send_to)(struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                            const uint8_t* buffer, uint16_t bufferSize);
    // Completes when the socket may take a datagram again (at once when it
    // may now), with VC_EC_ABORTED when the socket is aborted first.
    void (*async_send_wait)(struct vp_udp_socket* sock, struct vp_completion_event* completion);
    // Lets try_send_to hold datagrams for the turn's batch, and says who takes
    // back those the socket then refuses. The handler runs on the event-queue
    // worker with the device lock, inside a later call on some socket or at
    // the end of the turn, never after the socket is aborted. It gets the
    // refused datagrams the newest first, so that a sender that puts each in
    // front of what it keeps has them in their order. It may call
    // async_send_wait on the socket and nothing else of the platform's UDP.
    // A try-send that answers VC_EC_OK or VC_EC_OPERATION_STARTED has given
    // back nothing of its own socket.
    void (*set_give_back)(struct vp_udp_socket* sock, vp_udp_give_back_handler handler, void* owner);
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
// VC_EC_NOT_SUPPORTED from a platform without them: such a platform takes
// sends with a completion only, and set_give_back does nothing.
vc_error vp_udp_try_send_to(struct vp_udp* udp, struct vp_udp_socket* sock, const struct vp_udp_endpoint* endpoint,
                            const uint8_t* buffer, uint16_t bufferSize);
void vp_udp_async_send_wait(struct vp_udp* udp, struct vp_udp_socket* sock, struct vp_completion_event* completion);
void vp_udp_set_give_back(struct vp_udp* udp, struct vp_udp_socket* sock, vp_udp_give_back_handler handler,
                          void* owner);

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
