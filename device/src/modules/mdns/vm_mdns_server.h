#pragma once
// The device's mDNS responder: an IPv4 and an IPv6 socket on the mDNS port,
// each answering queries for the device's names, an announcement when a
// socket opens and a goodbye on both when the device closes. Only queries
// from the link they arrived on are answered, each source a few times a
// second at most: the answers are several times larger than the queries, and
// must not be a way to flood an address elsewhere.

#include "vm_mdns_answer_limit.h"

#include <mdns/velto_mdns_server.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_dns.h>
#include <platform/vp_event_queue.h>
#include <platform/vp_ref.h>
#include <platform/vp_timestamp.h>
#include <platform/vp_udp.h>

#include <stdbool.h>
#include <stdint.h>

struct vu_string_set;
struct vu_string_map;
struct vm_mdns_server;

enum vm_mdns_server_state {
    VM_MDNS_SERVER_IDLE = 0,
    VM_MDNS_SERVER_RUNNING = 1,
    VM_MDNS_SERVER_CLOSING = 2,
    VM_MDNS_SERVER_STOPPED = 3,
};

struct vm_mdns_server_socket {
    struct vm_mdns_server* server;
    int family;  // 0 IPv4, 1 IPv6
    struct vp_udp_socket* sock;
    struct vp_udp_endpoint destination;
    struct vp_udp_endpoint sender;
    uint8_t* sendBuffer;  // while an answer or a goodbye is in flight
    bool sendingGoodbye;
    struct vp_completion_event openedCompletion;
    struct vp_completion_event recvCompletion;
    struct vp_completion_event sendCompletion;
};

struct vm_mdns_server {
    int state;
    uint16_t port;
    // The published service, kept by the device core and read, not copied.
    const char* instanceName;
    struct vu_string_set* subtypes;
    struct vu_string_map* txtItems;
    struct velto_mdns_server_address localAddresses[2];
    size_t localAddressesCount;
    struct vp_event_queue eq;
    struct vp_udp udp;
    struct vp_mdns_udp_bind mdnsBind;
    struct vp_local_ip localIp;
    struct vp_timestamp timestamp;
    struct vm_mdns_answer_limit answerLimit;
    struct vm_mdns_server_socket v4;
    struct vm_mdns_server_socket v6;
    struct vp_completion_event* closeCompletion;  // the caller's, while closing
    struct vp_lifetime lifetime;
    struct vp_ref ref;
};

vc_error vm_mdns_server_init(struct vm_mdns_server* server, struct vp_event_queue* eq, struct vp_udp* udp,
                             struct vp_mdns_udp_bind* mdnsBind, struct vp_local_ip* localIp,
                             struct vp_timestamp* timestamp);
void vm_mdns_server_get_impl(struct vm_mdns_server* server, struct vp_mdns* module);
// Sends the goodbyes; the completion is resolved with the IPv6 goodbye's result.
void vm_mdns_server_close(struct vm_mdns_server* server, struct vp_completion_event* completion);
void vm_mdns_server_stop(struct vm_mdns_server* server);
void vm_mdns_server_deinit(struct vm_mdns_server* server);
