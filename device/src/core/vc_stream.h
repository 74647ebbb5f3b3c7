#pragma once
// One reliable stream inside a client connection: it drives one stream engine
// on the event queue (feeds it the stream's packets, sends what it builds,
// arms its timer) and turns the engine's application events into the
// stream's futures. The stream manager (vc_stream_manager.h) creates the
// streams and fills in what they share, their owner record.

#include "vc_sender.h"
#include "vc_stream_index.h"

#include <platform/vp_platform.h>
#include <streaming/velto_stream.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_client_connection;
struct vc_stream;
struct VeltoDeviceFuture_;

#define VC_STREAM_PACKET_BUFFER_SIZE 1150

// How the owner of the stream futures resolves one with a core code.
typedef void (*vc_stream_future_resolver)(struct VeltoDeviceFuture_* future, vc_error ec);

// What the streams of one manager share, filled in by the manager: the
// platform, the sender to the client connections, the engines' module record
// (segment memory, log, wake-up), how futures resolve, and the calls back
// into the manager for its part in a stream's life.
struct vc_stream_owner {
    struct vp_platform* pl;
    struct vc_sender sender;
    // One record per manager, so that two devices in one process never share
    // a logger.
    struct velto_stream_module engineModule;
    vc_stream_future_resolver resolveFuture;
    // The peer has opened the stream: offer it to a listener.
    void (*offer)(struct vc_stream_owner* owner, struct vc_stream* stream);
    void (*send_rst)(struct vc_stream_owner* owner, struct vc_client_connection* connection, uint64_t streamId);
    // The application has accepted a stream that waited in the backlog; the
    // manager counts it as open, or resets it when there is no room.
    void (*accepted)(struct vc_stream_owner* owner, struct vc_stream* stream);
    // The stream has lost its connection or its id: it leaves the index.
    void (*unindex)(struct vc_stream_owner* owner, struct vc_stream* stream);
    // It leaves the manager altogether, which drops the reference it held.
    void (*remove)(struct vc_stream_owner* owner, struct vc_stream* stream);
    // Its memory goes.
    void (*freed)(struct vc_stream_owner* owner, struct vc_stream* stream);
};

struct vc_stream {
    struct vp_platform* pl;
    struct vu_llist_node managerNode;
    struct velto_stream engine;
    uint64_t streamId;
    struct vc_client_connection* clientConnection;
    struct vc_stream_owner* owner;
    struct vc_stream_index_node indexNode;  // in the manager's index while it has a connection
    struct vp_event* streamEvent;
    uint8_t stopped;
    void* connectionData;
    struct vp_event* timerEvent;

    struct VeltoDeviceFuture_* acceptFuture;
    struct VeltoDeviceFuture_* readSomeFuture;
    struct VeltoDeviceFuture_* readAllFuture;
    size_t* readLength;
    uint8_t* readBuffer;
    size_t readRemaining;
    struct VeltoDeviceFuture_* writeFuture;
    const uint8_t* writeBuffer;
    size_t writeRemaining;
    struct VeltoDeviceFuture_* closeFuture;

    struct vp_dtls_send_context packetSend;  // its completion event is the send completion
    // The 0x05 byte and the stream id, written once, then the engine's packet.
    uint8_t packetBuffer[VC_STREAM_PACKET_BUFFER_SIZE];
    uint8_t packetPrefixLength;
    struct vp_ref ref;
    uint8_t handedOut;
    // Until the application accepts it, the stream waits in its manager's
    // backlog, at most until acceptBy; accepted is set by the engine's
    // accept and seen by the next pump.
    struct vu_llist_node backlogNode;
    uint32_t acceptBy;
    uint8_t waiting;
    uint8_t accepted;
};

// Its owner's record must outlive it.
vc_error vc_stream_init(struct vc_stream* stream, struct vc_stream_owner* owner, uint64_t streamId, uint64_t nonce,
                        struct vc_client_connection* connection, void* connectionData);
// The stream packet after the stream id, flags byte first.
void vc_stream_handle_packet(struct vc_stream* stream, const uint8_t* packet, uint16_t length);
void vc_stream_abort(struct vc_stream* stream);
// Aborts it, takes it out of its manager and drops the owner's reference.
void vc_stream_release(struct vc_stream* stream);
void vc_stream_take_ref(struct vc_stream* stream);
void vc_stream_drop_ref(struct vc_stream* stream);
void vc_stream_remove_connection(struct vc_stream* stream);
// The engine's wake-up (its module record's notify callback): queues the pump.
void vc_stream_notify_event(enum velto_stream_module_event event, void* userData);
// The engine's event loop; runs after every input.
void vc_stream_handle_state(struct vc_stream* stream);
// The read and write steps over the armed futures and buffers.
void vc_stream_do_read(struct vc_stream* stream);
void vc_stream_do_write(struct vc_stream* stream);
