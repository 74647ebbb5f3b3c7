#pragma once
// The stream manager: one serves every client connection. It finds or
// creates the stream of each stream packet, refuses with RST what it cannot
// serve and offers new streams to the listener of their port. A client
// cannot make it hold more than a bounded number of streams: a SYN that the
// engine does not take frees its stream at once, the streams that wait for
// the application to accept them are a backlog of their own with a deadline,
// and the open streams of a connection and of all connections are capped. The client connections are
// opaque peers here: packets go back to them through the sender that the
// owner installs.

#include "vc_sender.h"
#include "vc_stream.h"
#include "vc_stream_index.h"

#include <platform/vp_platform.h>
#include <streaming/velto_stream_segment_spares.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_client_connection;
struct velto_common_log;

#define VC_STREAM_MAX_SEGMENTS 1000000
// Freed segments kept of each kind for reuse: a window's worth of one
// stream in steady flow, some tens of KiB.
#define VC_STREAM_SPARE_SEGMENTS 64
// Streams that one client connection, and all of them together, may hold
// open once the application has accepted them; a SYN while either is
// reached, or an accept beyond it, is answered with RST.
#define VC_STREAM_DEFAULT_MAX_STREAMS 256
#define VC_STREAM_DEFAULT_MAX_STREAMS_PER_CONNECTION 32
// Streams that wait for the application to accept them, apart from the open
// ones. Per connection as many as it may open: the streams of one burst of
// SYNs all wait here until the pump offers them, and a client that opens
// many at once (a browser through a tunnel) must not lose any. In all four
// connections' worth, a few KiB each (no segments yet). With the backlog
// full, a SYN from a connection that holds fewer waiting streams than another
// takes the place of the oldest one of the connection that holds the most:
// a peer that opens streams nobody accepts, over as many connections as it
// likes, cannot keep a client that opens one out, and no connection grows by
// pushing others out. A stream not accepted within the timeout, far longer
// than any application needs to decide, is reset.
#define VC_STREAM_DEFAULT_BACKLOG 128
#define VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION 32
#define VC_STREAM_ACCEPT_TIMEOUT_MS 10000
// At most one line of each kind of refusal per this period; the lines held
// back are counted and the count is logged with the next line.
#define VC_STREAM_REFUSAL_LOG_PERIOD_MS 1000

typedef void (*vc_stream_listener_callback)(vc_error ec, struct vc_stream* stream, void* userData);

struct vc_stream_listener {
    struct vu_llist_node node;
    uint32_t port;
    vc_stream_listener_callback cb;
    void* userData;
};

// A log line that a peer can cause with every packet, written at most once
// per period.
struct vc_stream_log_limit {
    uint32_t lastAt;
    uint8_t logged;
    uint64_t heldBack;
};

struct vc_stream_manager {
    // The platform, the sender and what else the streams share.
    struct vc_stream_owner owner;
    struct vu_llist listeners;
    struct vp_communication_buffer* rstBuffer;  // the RST in flight, at most one
    struct vu_llist streams;
    struct vp_dtls_send_context rstSend;  // its completion event is the RST completion
    struct velto_common_log* logger;
    uint64_t maxSegments;
    uint64_t currentSegments;  // in use, spares not counted
    struct velto_stream_segment_spares spareSendSegments;
    struct velto_stream_segment_spares spareRecvSegments;
    uint64_t maxStreams;
    uint64_t maxStreamsPerConnection;
    uint64_t openStreams;
    uint64_t maxBacklog;
    uint64_t maxBacklogPerConnection;
    uint64_t backlogStreams;
    uint32_t acceptTimeoutMs;
    // The streams that wait for the application, oldest first, and the
    // timer for the oldest one's deadline.
    struct vu_llist backlog;
    struct vp_event* backlogTimer;
    // Stream objects, also those reset but still held by the application.
    uint64_t currentStreams;
    uint64_t nonceCounter;
    // Every stream under (client connection, stream id), and the stream count
    // of each connection under (client connection, 0).
    struct vc_stream_index streamIndex;
    struct vc_stream_index connectionIndex;
    // The engines log through here into the logger; while a new stream takes
    // its first packet, their error lines are refusals and are limited.
    struct velto_common_log engineLogger;
    uint8_t screeningFirstPacket;
    struct vc_stream_log_limit refusalLog;
    struct vc_stream_log_limit rstDropLog;
    uint8_t initialised;
};

// Stream manager.
vc_error vc_stream_manager_init(struct vc_stream_manager* manager, struct vp_platform* pl,
                                struct velto_common_log* logger, const struct vc_sender* sender,
                                struct vp_ref* ownerRef);
void vc_stream_manager_deinit(struct vc_stream_manager* manager);
// The application data record of type 5 as decrypted, first byte included;
// connectionData is what the connection gives a stream that it opens.
void vc_stream_manager_handle_packet(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                     void* connectionData, const uint8_t* data, uint16_t length);
void vc_stream_manager_remove_connection(struct vc_stream_manager* manager, struct vc_client_connection* connection);
void vc_stream_manager_remove_listener(struct vc_stream_listener* listener);
void vc_stream_manager_ready_for_accept(struct vc_stream_manager* manager, struct vc_stream* stream);
void vc_stream_manager_send_rst(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                uint64_t streamId);
void vc_stream_manager_remove_stream(struct vc_stream* stream);
