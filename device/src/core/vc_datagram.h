#pragma once
// Unreliable datagrams of one client connection, as application data records
// [0x06][0x00 0x01][port as a variable-length integer][payload]: receivers by
// port, at most 16 sends in flight with recycled send records, and waiters
// that are called when a send slot frees up.

#include <platform/vp_platform.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VC_DATAGRAM_MAX_IN_FLIGHT 16
#define VC_DATAGRAM_FIRST_PORT 64
#define VC_DATAGRAM_DEFAULT_MAX_SIZE 1036
// Room a communication buffer keeps for the connection header and the DTLS record.
#define VC_DATAGRAM_BUFFER_OVERHEAD 65

struct vc_datagram;

// Sends one record; a non-zero result means that nothing was sent.
typedef vc_error (*vc_datagram_send_function)(struct vp_dtls_send_context* send, void* userData);
typedef void (*vc_datagram_receiver_callback)(const uint8_t* payload, size_t length, void* userData);
typedef void (*vc_datagram_waiter_callback)(void* userData);
// A datagram on a port that has no receiver: the port and the payload.
typedef void (*vc_datagram_unclaimed_callback)(struct vc_datagram* datagram, uint64_t port, const uint8_t* payload,
                                               size_t length, void* userData);

struct vc_datagram_receiver {
    struct vu_llist_node node;
    struct vc_datagram* datagram;  // NULL when not registered
    uint64_t port;
    vc_datagram_receiver_callback cb;
    void* userData;
};

struct vc_datagram_waiter {
    struct vu_llist_node node;
    vc_datagram_waiter_callback cb;
    void* userData;
};

// One send record with its data area behind it in the same allocation.
struct vc_datagram_send_record {
    struct vp_dtls_send_context send;
    struct vc_datagram* datagram;
    struct vc_datagram_send_record* next;  // in the free list
    size_t capacity;
    uint8_t* data;
};

struct vc_datagram {
    struct vp_platform* pl;
    struct vu_llist receivers;
    uint64_t nextPort;
    uint32_t inFlight;
    struct vc_datagram_send_record* freeList;
    vc_datagram_send_function send;
    void* sendUserData;
    struct vp_ref* ownerRef;
    uint8_t closed;
    uint64_t maxDatagramSize;
    uint64_t bufferLimit;
    uint8_t bufferLimitKnown;
    struct vu_llist waiters;
    vc_datagram_unclaimed_callback unclaimed;
    void* unclaimedData;
};

void vc_datagram_init(struct vc_datagram* datagram, struct vp_platform* pl, vc_datagram_send_function send,
                      void* sendUserData, struct vp_ref* ownerRef);
void vc_datagram_close(struct vc_datagram* datagram);
// The record after its three leading bytes.
void vc_datagram_handle_packet(struct vc_datagram* datagram, const uint8_t* data, size_t length);

vc_error vc_datagram_add_receiver(struct vc_datagram* datagram, struct vc_datagram_receiver* receiver,
                                  vc_datagram_receiver_callback cb, void* userData);
void vc_datagram_remove_receiver(struct vc_datagram_receiver* receiver);
// Who hears of datagrams that no receiver takes (NULL: nobody); they are
// dropped either way.
void vc_datagram_set_unclaimed_handler(struct vc_datagram* datagram, vc_datagram_unclaimed_callback cb,
                                       void* userData);

vc_error vc_datagram_send(struct vc_datagram* datagram, uint64_t port, const uint8_t* payload, size_t length);
size_t vc_datagram_max_payload(struct vc_datagram* datagram, uint64_t port);
size_t vc_datagram_max_size(struct vc_datagram* datagram);
void vc_datagram_raise_max_size(struct vc_datagram* datagram, uint64_t size);
uint32_t vc_datagram_free_slots(struct vc_datagram* datagram);

void vc_datagram_waiter_init(struct vc_datagram_waiter* waiter, vc_datagram_waiter_callback cb, void* userData);
void vc_datagram_wait_for_slot(struct vc_datagram* datagram, struct vc_datagram_waiter* waiter);
void vc_datagram_waiter_remove(struct vc_datagram_waiter* waiter);
