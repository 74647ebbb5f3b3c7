#pragma once
// TCP tunnel services of the device: the services a client may reach through
// a stream, and the three CoAP resources under "tcp-tunnels" (list, describe,
// connect) whose answers are guarded by authorization requests. This runtime
// adds no service of its own: the list answers empty and the other two 4.04.

#include <core/vc_coap_server.h>
#include <core/vc_stream_manager.h>
#include <platform/vp_platform.h>
#include <util/vu_llist.h>
#include <util/vu_string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vc_device;
struct vp_tcp_socket;

struct vm_tcp_tunnel_service {
    struct vu_llist_node servicesNode;
    struct vp_ip_address address;
    uint16_t port;
    uint32_t streamPort;  // the port a client puts in its stream's SYN
    struct vc_stream_listener streamListener;
    struct vu_llist connections;  // of vm_tcp_tunnel_connection
    char* id;
    char* type;
    struct vu_string_map metadata;
};

struct vm_tcp_tunnel_connection {
    struct vu_llist_node connectionsNode;
    struct vp_platform* pl;
    struct vp_tcp_socket* socket;
    struct vc_stream* stream;
};

struct vm_tcp_tunnels {
    struct vc_device* core;  // NULL while not initialised
    struct vu_llist services;
    vu_string_int_map connectionsLimitByType;
    uint32_t nextServiceNumber;
    struct vc_coap_server_resource* listResource;
    struct vc_coap_server_resource* getResource;
    struct vc_coap_server_resource* connectResource;
};

vc_error vm_tcp_tunnels_init(struct vm_tcp_tunnels* module, struct vc_device* core);
void vm_tcp_tunnels_deinit(struct vm_tcp_tunnels* module);

struct vm_tcp_tunnel_service* vm_tcp_tunnel_service_find(struct vm_tcp_tunnels* module, const char* id);
void vm_tcp_tunnel_service_teardown(struct vm_tcp_tunnel_service* service);
// Unlinks the service from the module, tears it down and frees it.
void vm_tcp_tunnel_service_remove(struct vm_tcp_tunnel_service* service);
void vm_tcp_tunnel_connection_close(struct vm_tcp_tunnel_connection* connection);

// Size first with a NULL buffer, then into a buffer of that size. False on an
// encoder error; otherwise *stillNeeded is 0 when everything fitted.
bool vm_tcp_tunnel_service_encode(const struct vm_tcp_tunnel_service* service, uint8_t* buffer, size_t size,
                                  size_t* stillNeeded);
bool vm_tcp_tunnel_services_encode(struct vm_tcp_tunnels* module, uint8_t* buffer, size_t size,
                                   size_t* stillNeeded);
