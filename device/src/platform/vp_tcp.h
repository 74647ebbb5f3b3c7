/*
 * A socket is created, connected, then read and written, with each of these transfers reporting
 * through its own completion, and is destroyed at the end. Creating, shutting down, aborting and
 * destroying are plain calls without a completion. The functions at the end forward to the table
 * in vp_tcp and arm the completion where there is one.
 */
#pragma once
// TCP sockets of the platform; the module may be missing.

#include "vc_error.h"
#include "vp_types.h"

struct vp_tcp;
struct vp_tcp_socket;
struct vp_completion_event;

struct vp_tcp_functions {
    vc_error (*create)(struct vp_tcp* tcp, struct vp_tcp_socket** sock);
    void (*destroy)(struct vp_tcp_socket* sock);
    void (*async_connect)(struct vp_tcp_socket* sock, const struct vp_ip_address* address, uint16_t port,
                          struct vp_completion_event* completion);
    void (*async_write)(struct vp_tcp_socket* sock, const void* data, size_t dataLength,
                        struct vp_completion_event* completion);
    // The read can finish after the call has returned, so both buffer and readLength must stay
    // valid until the callback runs.
    void (*async_read)(struct vp_tcp_socket* sock, void* buffer, size_t bufferSize, size_t* readLength,
                       struct vp_completion_event* completion);
    void (*shutdown)(struct vp_tcp_socket* sock);
    void (*abort)(struct vp_tcp_socket* sock);
};

struct vp_tcp {
    // The wrappers follow this pointer without a test, so it must be set before they are called.
    const struct vp_tcp_functions* vptr;
    void* data;
};

vc_error vp_tcp_create(struct vp_tcp* tcp, struct vp_tcp_socket** sock);
void vp_tcp_destroy(struct vp_tcp* tcp, struct vp_tcp_socket* sock);
void vp_tcp_async_connect(struct vp_tcp* tcp, struct vp_tcp_socket* sock, const struct vp_ip_address* address,
                          uint16_t port, struct vp_completion_event* completion);
void vp_tcp_async_write(struct vp_tcp* tcp, struct vp_tcp_socket* sock, const void* data, size_t dataLength,
                        struct vp_completion_event* completion);
void vp_tcp_async_read(struct vp_tcp* tcp, struct vp_tcp_socket* sock, void* buffer, size_t bufferSize,
                       size_t* readLength, struct vp_completion_event* completion);
void vp_tcp_shutdown(struct vp_tcp* tcp, struct vp_tcp_socket* sock);
void vp_tcp_abort(struct vp_tcp* tcp, struct vp_tcp_socket* sock);
