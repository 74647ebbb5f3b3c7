/*
 * Keeps a short list of outgoing packets and the single buffer through which they leave. Incoming
 * packets and other modules both add to the list, and each finished send takes the next entry off
 * it. Initialise the record before any other call, and set the default socket before queuing
 * entries that name none.
 */
#pragma once
// The 17-byte peer-to-peer control packets: answers to rendezvous probes and
// direct pings, and packets queued by other modules, sent one at a time.

#include <platform/vp_platform.h>

#include <stdint.h>

struct vc_udp_dispatch;
struct vc_client_connection_dispatch;

#define VC_RENDEZVOUS_MAX_SEND_QUEUE 10
#define VC_RENDEZVOUS_PACKET_SIZE 17

// Of these, only types 1 and 4 are answered on arrival, with 2 and 5; other types are ignored
// there.
enum vc_rendezvous_packet_type {
    VC_RENDEZVOUS_PROBE = 1,
    VC_RENDEZVOUS_PROBE_ANSWER = 2,
    VC_RENDEZVOUS_COMPLETION = 3,
    VC_RENDEZVOUS_PING = 4,
    VC_RENDEZVOUS_PING_ANSWER = 5,
};

struct vc_rendezvous_send_entry {
    uint8_t type;
    uint8_t connectionId[14];
    uint8_t channelId;
    // Null selects the default dispatcher at the time of queuing.
    struct vc_udp_dispatch* udpDispatch;
    struct vp_udp_endpoint ep;
};

struct vc_rendezvous {
    struct vp_platform* pl;
    // Non-null exactly while a send is in flight.
    struct vp_communication_buffer* sendBuffer;
    struct vc_udp_dispatch* defaultUdpDispatch;
    struct vc_rendezvous_send_entry sendList[VC_RENDEZVOUS_MAX_SEND_QUEUE];
    // Counts waiting entries only: on an idle module a new one takes it from 0 to 1 and straight
    // back to 0.
    uint8_t sendListSize;
    struct vp_completion_event sendCompletion;
};

vc_error vc_rendezvous_init(struct vc_rendezvous* rendezvous, struct vp_platform* pl, struct vp_ref* ownerRef);
void vc_rendezvous_deinit(struct vc_rendezvous* rendezvous);
void vc_rendezvous_set_default_socket(struct vc_rendezvous* rendezvous, struct vc_udp_dispatch* dispatcher);
void vc_rendezvous_handle_packet(struct vc_rendezvous* rendezvous, struct vc_udp_dispatch* dispatcher,
                                 struct vc_client_connection_dispatch* cliConn, const struct vp_udp_endpoint* ep,
                                 const uint8_t* buffer, uint16_t bufferSize);
void vc_rendezvous_enqueue_packet(struct vc_rendezvous* rendezvous, const struct vc_rendezvous_send_entry* entry);
void vc_rendezvous_send_packet(struct vc_rendezvous* rendezvous);
