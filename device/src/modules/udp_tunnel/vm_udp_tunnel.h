#pragma once
// UDP tunnel services of the device: the services the program declares, the
// CoAP resources under experimental/udp-tunnels through which clients list
// them and create flows, and the settings every new flow copies. Flows
// themselves are vm_udp_tunnel_flow.h. Everything runs with the device lock
// held.

#include <core/vc_device.h>
#include <platform/vp_platform.h>
#include <util/vu_llist.h>
#include <util/vu_string.h>

#include <stdint.h>

#define VM_UDP_TUNNEL_MAX_FLOWS 32
#define VM_UDP_TUNNEL_DEFAULT_MAX_DATAGRAM_SIZE 2048
#define VM_UDP_TUNNEL_DEFAULT_FRAGMENT_THRESHOLD 1024
#define VM_UDP_TUNNEL_DEFAULT_IDLE_TIMEOUT_MS 120000
#define VM_UDP_TUNNEL_MAX_SERVICE_ID_LENGTH 255
// What a whole payload gains on the connection: 0x06 0x00 0x01, a port of at
// most 8 bytes and the type byte. A threshold of T bytes thus needs datagrams
// of T + 12 bytes, and the 1435 bytes a communication buffer carries allow 1423.
#define VM_UDP_TUNNEL_DATAGRAM_OVERHEAD 12
#define VM_UDP_TUNNEL_MAX_FRAGMENT_THRESHOLD 1423
#define VM_UDP_TUNNEL_CONTENT_FORMAT_CBOR 60
// Flows read from their services into one buffer that holds any UDP
// datagram, over IPv4 or IPv6, so that the size read is the size sent even
// when it is above the flow's largest: such an answer is counted and told,
// not cut short.
#define VM_UDP_TUNNEL_READ_BUFFER_SIZE 65536

struct vc_coap_server_resource;

struct vm_udp_tunnel_service {
    struct vu_llist_node node;
    struct vm_udp_tunnels* module;
    struct vp_ip_address address;
    uint16_t port;
    char* id;
    char* type;
    struct vu_string_map metadata;
    uint64_t serviceNumber;  // unique for the module's life, unlike the id
};

struct vm_udp_tunnels {
    struct vc_device* core;  // NULL while not initialised
    struct vu_llist services;
    struct vu_llist connections;  // vm_udp_tunnel_connections.h
    uint64_t ownerCounter;
    struct vu_llist flows;
    vu_string_int_map flowLimits;  // by service type
    uint32_t maxFlows;
    uint32_t maxDatagramSize;
    uint32_t fragmentThreshold;
    uint32_t idleTimeout;  // ms
    uint64_t serviceCounter;
    struct vc_device_events_listener connectionEvents;
    struct vc_coap_server_resource* listResource;
    struct vc_coap_server_resource* describeResource;
    struct vc_coap_server_resource* createFlowResource;
    struct vc_coap_server_resource* deleteFlowResource;
    // Made with the first flow; every flow reads into it (one at a time,
    // under the device lock) and hands on what it read before the next read.
    uint8_t* readBuffer;
    // What the last line about dropped datagrams said, and when
    // (vm_udp_tunnel_reports.h); the last warning of an answer too large for
    // its flow, and how many followed it unwarned.
    uint64_t dropsLogged;
    uint32_t dropsLoggedAt;
    // Posted when drops came too soon after the last line to be told: it
    // tells them once the second is up. Made with the first such drop.
    struct vp_event* dropsLater;
    uint8_t tooLargeWarned;
    uint32_t tooLargeWarnedAt;
    uint64_t tooLargeUnwarned;
};

vc_error vm_udp_tunnels_init(struct vm_udp_tunnels* module, struct vc_device* core);
void vm_udp_tunnels_deinit(struct vm_udp_tunnels* module);

vc_error vm_udp_tunnel_add_service(struct vm_udp_tunnels* module, const char* id, const char* type,
                                   const struct vp_ip_address* address, uint16_t port);
vc_error vm_udp_tunnel_add_service_metadata(struct vm_udp_tunnels* module, const char* serviceId, const char* key,
                                            const char* value);
// A limit of 2^31 or more removes the type's limit.
vc_error vm_udp_tunnel_limit_flows_by_type(struct vm_udp_tunnels* module, const char* type, uint64_t limit);
vc_error vm_udp_tunnel_set_fragment_threshold(struct vm_udp_tunnels* module, uint32_t threshold);
vc_error vm_udp_tunnel_set_idle_timeout(struct vm_udp_tunnels* module, uint32_t seconds);
vc_error vm_udp_tunnel_set_max_datagram_size(struct vm_udp_tunnels* module, uint32_t size);

struct vm_udp_tunnel_service* vm_udp_tunnel_find_service(struct vm_udp_tunnels* module, const char* id);
struct vm_udp_tunnel_service* vm_udp_tunnel_find_service_by_number(struct vm_udp_tunnels* module, uint64_t number);
