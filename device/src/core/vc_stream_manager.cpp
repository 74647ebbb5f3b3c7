/*
 * Routes the stream packets of client connections to their stream objects, and creates, limits and
 * releases those objects. A packet goes to the stream indexed under its connection and id; failing
 * that, a SYN creates a stream, an RST is ignored and other flags are answered with an RST. A new
 * stream waits in the backlog, with a deadline, until the application accepts it or it is reset or
 * removed. Streams call back through the function pointers in the owner, which keep the indexes
 * and the counts per connection and per device in step.
 */
#include "vc_stream_manager.h"

#include "vc_varint.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <stddef.h>
#include <string.h>

static const char* LOG_MODULE = "stream";

// Leads the RST packets built here, ahead of the stream id.
static const uint8_t STREAM_PACKET_TYPE = 0x05;

static void backlog_expired(void* userData);

// Works only for the owner embedded in a manager, which is the one create_stream gives to its
// streams: subtracting the member's offset from its address yields the manager.
static struct vc_stream_manager* manager_of(struct vc_stream_owner* owner)
{
    return (struct vc_stream_manager*)((uint8_t*)owner - offsetof(struct vc_stream_manager, owner));
}

// The engines' segment memory, from the manager's spares of each kind
// (under the device lock: on the event-queue thread, or in an API call),
// counted against the manager's limit.

static bool segment_allowed(const struct vc_stream_manager* manager)
{
    return manager->currentSegments < manager->maxSegments;
}

// Returns NULL at the limit or when the spares yield no segment. The count rises only for a
// segment really handed out, so that each later free balances exactly one allocation.
static struct velto_stream_send_segment* alloc_send_segment(size_t size, void* userData)
{
    struct vc_stream_manager* manager = manager_of(((struct vc_stream*)userData)->owner);
    struct velto_stream_send_segment* segment =
        segment_allowed(manager) ? velto_stream_segment_spares_take_send(&manager->spareSendSegments, size) : nullptr;
    if (segment != nullptr) {
        manager->currentSegments++;
    }
    return segment;
}

static void free_send_segment(struct velto_stream_send_segment* segment, void* userData)
{
    struct vc_stream_manager* manager = manager_of(((struct vc_stream*)userData)->owner);
    // The segment leaves the count although the spares may keep its memory: currentSegments covers
    // what the engines hold, not what lies in reserve.
    manager->currentSegments--;
    velto_stream_segment_spares_keep_send(&manager->spareSendSegments, segment);
}

static struct velto_stream_recv_segment* alloc_recv_segment(size_t size, void* userData)
{
    struct vc_stream_manager* manager = manager_of(((struct vc_stream*)userData)->owner);
    // Send and receive segments share one count, so maxSegments bounds their sum and either kind
    // can use up the room of the other.
    struct velto_stream_recv_segment* segment =
        segment_allowed(manager) ? velto_stream_segment_spares_take_recv(&manager->spareRecvSegments, size) : nullptr;
    if (segment != nullptr) {
        manager->currentSegments++;
    }
    return segment;
}

static void free_recv_segment(struct velto_stream_recv_segment* segment, void* userData)
{
    struct vc_stream_manager* manager = manager_of(((struct vc_stream*)userData)->owner);
    manager->currentSegments--;
    velto_stream_segment_spares_keep_recv(&manager->spareRecvSegments, segment);
}

// The streams of one client connection, in the manager's connection index:
// those that wait in the backlog and those that the application has accepted.
struct connection_streams {
    // Keyed by the connection with stream id 0. It is part of the record, so the record must leave
    // the index before it is freed.
    struct vc_stream_index_node node;
    // Together, waiting and open equal the number of this connection's streams linked in the
    // stream index; a stream is in exactly one of the two.
    uint64_t waiting;
    uint64_t open;
};

// NULL for a connection without counted streams. The id 0 is only a filler for the second half of
// the key, and cannot clash with a real stream 0 because streams have an index of their own.
static struct connection_streams* streams_of(struct vc_stream_manager* manager, const void* connection)
{
    return (struct connection_streams*)vc_stream_index_find(&manager->connectionIndex, connection, 0);
}

// May free the record, so callers must not use it afterwards. It also clears away a record that
// take_backlog_slot has just made when the creation of its first stream fails.
static void forget_if_empty(struct vc_stream_manager* manager, struct connection_streams* counted)
{
    if (counted->waiting == 0 && counted->open == 0) {
        vc_stream_index_remove(&manager->connectionIndex, &counted->node);
        vp_free(counted);
    }
}

// Leaves the record in place even when waiting drops to zero, because stream_accepted goes on to
// raise open in the same record. The backlog timer is not touched; if it fires early,
// backlog_expired sets it again for the stream that is then the oldest.
static void leave_backlog(struct vc_stream_manager* manager, struct vc_stream* stream,
                          struct connection_streams* counted)
{
    vu_llist_erase_node(&stream->backlogNode);
    stream->waiting = 0;
    manager->backlogStreams--;
    counted->waiting--;
}

// Takes the stream out of the index and out of its connection's count; a
// stream leaves when it loses its connection or its id.
static void unindex_stream(struct vc_stream_manager* manager, struct vc_stream* stream)
{
    // Makes repeated calls harmless to the counts: removal, and later the freeing of the object,
    // both come through here, and only the first finds the node linked.
    if (!stream->indexNode.linked) {
        return;
    }
    // Never NULL here, since a linked stream is itself counted as waiting or open and so keeps the
    // record alive.
    struct connection_streams* counted = streams_of(manager, stream->indexNode.connection);
    vc_stream_index_remove(&manager->streamIndex, &stream->indexNode);
    if (stream->waiting) {
        leave_backlog(manager, stream, counted);
    } else {
        manager->openStreams--;
        counted->open--;
    }
    forget_if_empty(manager, counted);
}

// Whether a line that a peer can cause with every packet may be written now;
// before the first line of a new period, the count of those held back in the
// last one is written.
static bool log_allowed(struct vc_stream_manager* manager, struct vc_stream_log_limit* limit, uint32_t severity,
                        const char* what)
{
    uint32_t now = vp_timestamp_now_ms(&manager->owner.pl->timestamp);
    // The unsigned difference stays right when the millisecond clock wraps: with lastAt 4294967290
    // and now 4, it is 10. The logged flag lets the first line through whatever the clock shows.
    if (limit->logged && now - limit->lastAt < VC_STREAM_REFUSAL_LOG_PERIOD_MS) {
        limit->heldBack++;
        return false;
    }
    // The summary comes only with the next permitted line; if no further line is asked for, the
    // count stays unwritten.
    if (limit->heldBack > 0) {
        vp_log(severity, LOG_MODULE, __LINE__, __FILE__, "%llu more %s were not logged",
               (unsigned long long)limit->heldBack, what);
        limit->heldBack = 0;
    }
    limit->logged = 1;
    limit->lastAt = now;
    return true;
}

// All refusals share this one limit whatever their severity, so an informational line about an
// expired stream can hold back an error line that follows it within the period.
static bool refusal_log_allowed(struct vc_stream_manager* manager, uint32_t severity)
{
    return log_allowed(manager, &manager->refusalLog, severity, "stream refusals");
}

static void engine_log(void* userData, int level, const char* module, const char* file, int line, const char* fmt,
                       va_list args)
{
    struct vc_stream_manager* manager = (struct vc_stream_manager*)userData;
    // Only errors raised during the first packet of a new stream count as refusals, since a peer
    // can repeat them with every SYN. Other levels, and errors of established streams, go straight
    // to the device's logger.
    if (manager->screeningFirstPacket && level == VELTO_COMMON_LOG_LEVEL_ERROR &&
        !refusal_log_allowed(manager, VP_LOG_SEVERITY_ERROR)) {
        return;
    }
    const struct velto_common_log* out = manager->logger;
    if (out != nullptr && out->callback != nullptr) {
        out->callback(out->userData, level, module, file, line, fmt, args);
    }
}

// The engine keeps the device's levels; the rate limit of refusal errors is
// applied to each line as it comes.
static bool engine_log_keeps(void* userData, int level)
{
    struct vc_stream_manager* manager = (struct vc_stream_manager*)userData;
    return velto_common_log_enabled(manager->logger, level);
}

// The buffer is released whether the send worked or not, so the result is ignored. Clearing
// rstBuffer is what lets the next RST be sent.
static void vc_stream_manager_rst_sent(vc_error, void* userData)
{
    struct vc_stream_manager* manager = (struct vc_stream_manager*)userData;
    if (manager->rstBuffer != nullptr) {
        vp_communication_buffer_free(manager->owner.pl, manager->rstBuffer);
        manager->rstBuffer = nullptr;
    }
}

// The manager's part in a stream's life, as the streams call it.

static void offer_stream(struct vc_stream_owner* owner, struct vc_stream* stream)
{
    vc_stream_manager_ready_for_accept(manager_of(owner), stream);
}

static void send_rst_for(struct vc_stream_owner* owner, struct vc_client_connection* connection, uint64_t streamId)
{
    vc_stream_manager_send_rst(manager_of(owner), connection, streamId);
}

static void unindex(struct vc_stream_owner* owner, struct vc_stream* stream)
{
    unindex_stream(manager_of(owner), stream);
}

// The application has accepted a stream of the backlog: it counts as open
// from now on, unless its connection or the device already holds all the
// open streams it may.
static void stream_accepted(struct vc_stream_owner* owner, struct vc_stream* stream)
{
    struct vc_stream_manager* manager = manager_of(owner);
    // A stream that is already accepted, or has left the index, must not be counted again.
    if (!stream->waiting || !stream->indexNode.linked) {
        return;
    }
    struct connection_streams* counted = streams_of(manager, stream->indexNode.connection);
    // The limits are checked again because several streams may have entered the backlog while
    // there was still room. With a limit of 2 per connection, 1 open and 3 waiting, the first
    // accept raises open to 2 and the second is refused.
    if (counted->open >= manager->maxStreamsPerConnection || manager->openStreams >= manager->maxStreams) {
        if (refusal_log_allowed(manager, VP_LOG_SEVERITY_ERROR)) {
            VP_LOG_ERROR(LOG_MODULE, "out of streaming resources, sending RST");
        }
        vc_stream_abort(stream);
        // The stream is still marked as waiting, so its removal lowers the backlog counts and not
        // the open ones.
        vc_stream_manager_remove_stream(stream);
        return;
    }
    leave_backlog(manager, stream, counted);
    counted->open++;
    manager->openStreams++;
}

static void remove_stream(struct vc_stream_owner*, struct vc_stream* stream)
{
    vc_stream_manager_remove_stream(stream);
}

// Here currentStreams falls, not at removal from the manager: an object that the application still
// holds goes on using room. Unindexing first makes sure that no index entry points to the freed
// stream.
static void stream_freed(struct vc_stream_owner* owner, struct vc_stream* stream)
{
    struct vc_stream_manager* manager = manager_of(owner);
    unindex_stream(manager, stream);
    manager->currentStreams--;
}

// Copies the sender but keeps the pointers to the platform and the logger, so both must outlive
// their use by the manager. The manager must not move afterwards, because its own address is
// stored as user data for the log, the timer and the completion event.
vc_error vc_stream_manager_init(struct vc_stream_manager* manager, struct vp_platform* pl,
                                struct velto_common_log* logger, const struct vc_sender* sender,
                                struct vp_ref* ownerRef)
{
    memset(manager, 0, sizeof(*manager));
    manager->owner.pl = pl;
    manager->owner.sender = *sender;
    manager->logger = logger;
    manager->maxSegments = VC_STREAM_MAX_SEGMENTS;
    const struct velto_common_allocator segmentMemory = {&vp_calloc, &vp_free};
    velto_stream_segment_spares_init(&manager->spareSendSegments, &segmentMemory, VC_STREAM_SPARE_SEGMENTS);
    velto_stream_segment_spares_init(&manager->spareRecvSegments, &segmentMemory, VC_STREAM_SPARE_SEGMENTS);
    manager->maxStreams = VC_STREAM_DEFAULT_MAX_STREAMS;
    manager->maxStreamsPerConnection = VC_STREAM_DEFAULT_MAX_STREAMS_PER_CONNECTION;
    manager->maxBacklog = VC_STREAM_DEFAULT_BACKLOG;
    manager->maxBacklogPerConnection = VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION;
    manager->acceptTimeoutMs = VC_STREAM_ACCEPT_TIMEOUT_MS;
    manager->nonceCounter = 0;
    vc_stream_index_init(&manager->streamIndex);
    vc_stream_index_init(&manager->connectionIndex);
    // The engine logs through the manager rather than directly to the device's logger, so that
    // engine_log can limit the errors caused by refused SYNs.
    velto_common_log_init(&manager->engineLogger, &engine_log, manager);
    velto_common_log_set_filter(&manager->engineLogger, &engine_log_keeps);
    struct velto_stream_module* module = &manager->owner.engineModule;
    module->logger = &manager->engineLogger;
    module->alloc_send_segment = &alloc_send_segment;
    module->free_send_segment = &free_send_segment;
    module->alloc_recv_segment = &alloc_recv_segment;
    module->free_recv_segment = &free_recv_segment;
    module->notify_event = &vc_stream_notify_event;
    manager->owner.offer = &offer_stream;
    manager->owner.send_rst = &send_rst_for;
    manager->owner.unindex = &unindex;
    manager->owner.accepted = &stream_accepted;
    manager->owner.remove = &remove_stream;
    manager->owner.freed = &stream_freed;
    vu_llist_init(&manager->listeners);
    vu_llist_init(&manager->streams);
    vu_llist_init(&manager->backlog);
    vu_llist_node_init(&manager->rstSend.sendListNode);
    vc_error ec = vp_event_queue_create_event(&pl->eq, &backlog_expired, manager, &manager->backlogTimer);
    if (ec != VC_EC_OK) {
        return ec;
    }
    ec = vp_completion_event_init(&pl->eq, &manager->rstSend.ev, &vc_stream_manager_rst_sent, manager, ownerRef);
    if (ec != VC_EC_OK) {
        // Undone here because initialised is still 0, and deinit would return without destroying
        // the timer.
        vp_event_queue_destroy_event(&pl->eq, manager->backlogTimer);
        manager->backlogTimer = nullptr;
        return ec;
    }
    manager->initialised = 1;
    return ec;
}

// Does nothing for a manager whose init failed or that has already been shut down. Listeners still
// registered are told with VC_EC_ABORTED and no stream.
void vc_stream_manager_deinit(struct vc_stream_manager* manager)
{
    if (!manager->initialised) {
        return;
    }
    VU_LLIST_FOREACH(struct vc_stream_listener, listener, &manager->listeners) {
        listener->cb(VC_EC_ABORTED, nullptr, listener->userData);
    }
    vp_event_queue_destroy_event(&manager->owner.pl->eq, manager->backlogTimer);
    manager->backlogTimer = nullptr;
    vp_completion_event_deinit(&manager->rstSend.ev);
    if (manager->rstBuffer != nullptr) {
        vp_communication_buffer_free(manager->owner.pl, manager->rstBuffer);
        manager->rstBuffer = nullptr;
    }
    manager->initialised = 0;
    velto_stream_segment_spares_close(&manager->spareSendSegments);
    velto_stream_segment_spares_close(&manager->spareRecvSegments);
}

static struct vc_stream* find_stream(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                     uint64_t streamId)
{
    return (struct vc_stream*)vc_stream_index_find(&manager->streamIndex, connection, streamId);
}

static void deliver(struct vc_stream* stream, const uint8_t* packet, uint16_t length)
{
    // Handling can lead to the remove callback, which drops the manager's reference; this one
    // keeps the object alive until the call has returned.
    vc_stream_take_ref(stream);
    vc_stream_handle_packet(stream, packet, length);
    vc_stream_drop_ref(stream);
}

// Resets a stream that waits in the backlog and lets it go.
static void drop_waiting(struct vc_stream* stream)
{
    vc_stream_take_ref(stream);
    vc_stream_abort(stream);
    // Also takes the stream out of the backlog by way of unindex_stream, which the loop in
    // backlog_expired relies on to make progress.
    vc_stream_manager_remove_stream(stream);
    vc_stream_drop_ref(stream);
}

static void arm_backlog_timer(struct vc_stream_manager* manager, uint32_t now)
{
    // With nothing waiting the timer is left alone; create_stream arms it when a stream enters an
    // empty backlog.
    if (vu_llist_empty(&manager->backlog)) {
        return;
    }
    struct vu_llist_iterator first = vu_llist_begin(&manager->backlog);
    struct vc_stream* oldest = (struct vc_stream*)vu_llist_get_item(&first);
    // The signed difference copes with a deadline past the clock's wrap: acceptBy 5 and now
    // 4294967291 give 10 ms. A deadline already passed gives a negative value and is posted as 0.
    int32_t delay = (int32_t)(oldest->acceptBy - now);
    vp_event_queue_post_timed(&manager->owner.pl->eq, manager->backlogTimer, delay > 0 ? (uint32_t)delay : 0);
}

// The streams that the application has not accepted in time are reset; the
// backlog is in the order of the deadlines.
static void backlog_expired(void* userData)
{
    struct vc_stream_manager* manager = (struct vc_stream_manager*)userData;
    // Read once, so that the loop and the new delay are measured from the same moment.
    uint32_t now = vp_timestamp_now_ms(&manager->owner.pl->timestamp);
    while (!vu_llist_empty(&manager->backlog)) {
        struct vu_llist_iterator first = vu_llist_begin(&manager->backlog);
        struct vc_stream* oldest = (struct vc_stream*)vu_llist_get_item(&first);
        // The streams behind this one have later deadlines, so the search can stop here.
        if ((int32_t)(oldest->acceptBy - now) > 0) {
            break;
        }
        if (refusal_log_allowed(manager, VP_LOG_SEVERITY_INFO)) {
            VP_LOG_INFO(LOG_MODULE, "stream %llu was not accepted in time, sending RST",
                        (unsigned long long)oldest->streamId);
        }
        drop_waiting(oldest);
    }
    arm_backlog_timer(manager, now);
}

// With the backlog full, a stream of a connection that holds fewer waiting
// streams than another takes the place of the oldest waiting stream of the
// connection that holds the most; false when the new stream's connection
// holds as many as any, so that no connection grows by pushing others out.
static bool make_backlog_room(struct vc_stream_manager* manager, uint64_t waitingHere)
{
    // The first pass finds the highest count, the second the oldest stream of a connection with
    // that count. If A has 5 waiting and B has 2, two new streams of B each displace one of A,
    // leaving 3 and 4; a further one of B is refused, as B now holds the most. Each step looks up
    // the connection's record, so the cost grows with the length of the backlog.
    uint64_t most = 0;
    VU_LLIST_FOREACH(struct vc_stream, waiting, &manager->backlog) {
        uint64_t count = streams_of(manager, waiting->indexNode.connection)->waiting;
        most = count > most ? count : most;
    }
    // Also covers an empty backlog, as with a limit of 0: both values are 0 and nothing can give
    // way.
    if (waitingHere >= most) {
        return false;
    }
    VU_LLIST_FOREACH(struct vc_stream, waiting, &manager->backlog) {
        if (streams_of(manager, waiting->indexNode.connection)->waiting == most) {
            if (refusal_log_allowed(manager, VP_LOG_SEVERITY_INFO)) {
                VP_LOG_INFO(LOG_MODULE, "stream backlog full, resetting stream %llu of the connection with the most",
                            (unsigned long long)waiting->streamId);
            }
            drop_waiting(waiting);
            // Returns at once, since the list has changed and the dropped stream may be gone.
            return true;
        }
    }
    return false;
}

// Room for one more stream object: the open streams and the backlog.
static bool object_room(const struct vc_stream_manager* manager)
{
    uint64_t limit = manager->maxStreams + manager->maxBacklog;
    // The unsigned sum can wrap: UINT64_MAX streams plus a backlog of 10 gives 9, which would
    // refuse nearly everything. A sum below one of its parts shows the wrap and is taken as no
    // limit.
    if (limit < manager->maxStreams) {
        limit = UINT64_MAX;
    }
    return manager->currentStreams < limit;
}

// The count record of the connection, made for its first stream; NULL when
// the connection's backlog or its open streams are at their limit, when the
// device's backlog is full and no other connection's stream can give way,
// or out of memory.
static struct connection_streams* take_backlog_slot(struct vc_stream_manager* manager,
                                                    struct vc_client_connection* connection)
{
    struct connection_streams* counted = streams_of(manager, connection);
    uint64_t waiting = counted != nullptr ? counted->waiting : 0;
    uint64_t open = counted != nullptr ? counted->open : 0;
    // These limits come before make_backlog_room, so that no other connection loses a stream for
    // one that would be refused anyway.
    if (waiting >= manager->maxBacklogPerConnection || open >= manager->maxStreamsPerConnection ||
        manager->openStreams >= manager->maxStreams) {
        return nullptr;
    }
    if (manager->backlogStreams >= manager->maxBacklog && !make_backlog_room(manager, waiting)) {
        return nullptr;
    }
    // The stream that gave way may have been the last of its connection.
    counted = streams_of(manager, connection);
    if (counted != nullptr) {
        return counted;
    }
    counted = (struct connection_streams*)vp_calloc(1, sizeof(struct connection_streams));
    if (counted == nullptr) {
        return nullptr;
    }
    if (!vc_stream_index_insert(&manager->connectionIndex, &counted->node, connection, 0, counted)) {
        vp_free(counted);
        return nullptr;
    }
    // A fresh record has both counts at zero. The caller must either count a stream in it or pass
    // it to forget_if_empty, or it would stay in the index with no stream to remove it.
    return counted;
}

static struct vc_stream* create_stream(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                       void* connectionData, uint64_t streamId)
{
    // Odd ids are refused just as a lack of room is: the caller answers NULL with an RST. Both
    // checks come before take_backlog_slot, which may reset a stream of another connection.
    if ((streamId & 1) != 0 || !object_room(manager)) {
        return nullptr;
    }
    struct connection_streams* counted = take_backlog_slot(manager, connection);
    if (counted == nullptr) {
        return nullptr;
    }
    struct vc_stream* stream = (struct vc_stream*)vp_calloc(1, sizeof(struct vc_stream));
    if (stream == nullptr) {
        forget_if_empty(manager, counted);
        return nullptr;
    }
    // Raised before vc_stream_init, so the object is counted from the start. After a successful
    // init the count is lowered by stream_freed; only the failure path below lowers it by hand.
    manager->currentStreams++;
    uint64_t nonce = manager->nonceCounter++;
    if (vc_stream_init(stream, &manager->owner, streamId, nonce, connection, connectionData) != VC_EC_OK) {
        manager->currentStreams--;
        vp_free(stream);
        forget_if_empty(manager, counted);
        return nullptr;
    }
    if (!vc_stream_index_insert(&manager->streamIndex, &stream->indexNode, connection, streamId, stream)) {
        // The record goes first, while the new stream is not yet counted in it. The stream's node
        // is unlinked, so unindex_stream will find nothing to undo when the object is freed.
        forget_if_empty(manager, counted);
        vc_stream_drop_ref(stream);
        return nullptr;
    }
    uint32_t now = vp_timestamp_now_ms(&manager->owner.pl->timestamp);
    stream->waiting = 1;
    stream->acceptBy = now + manager->acceptTimeoutMs;
    counted->waiting++;
    manager->backlogStreams++;
    // Noted before the append. Only the first stream has to arm the timer; for those behind it,
    // backlog_expired does so when their turn comes.
    bool first = vu_llist_empty(&manager->backlog);
    vu_llist_append(&manager->backlog, &stream->backlogNode, stream);
    if (first) {
        arm_backlog_timer(manager, now);
    }
    // The reference from vc_stream_init now belongs to this list; vc_stream_manager_remove_stream
    // drops it when it takes the stream out.
    vu_llist_append(&manager->streams, &stream->managerNode, stream);
    return stream;
}

// The first packet of a new stream. A SYN that the engine does not take (too
// short, malformed, without a usable Syn extension) leaves its engine idle;
// such a stream would wait for ever, so it is freed at once and the SYN is
// answered like any packet for a stream that does not exist.
static void open_stream(struct vc_stream_manager* manager, struct vc_stream* stream,
                        struct vc_client_connection* connection, const uint8_t* packet, uint16_t length)
{
    uint64_t streamId = stream->streamId;
    vc_stream_take_ref(stream);
    // Set around this one call only, so that engine_log limits the errors of a first packet and
    // leaves those of later packets alone.
    manager->screeningFirstPacket = 1;
    vc_stream_handle_packet(stream, packet, length);
    manager->screeningFirstPacket = 0;
    // A stream that has already stopped while handling the packet is left out, as it has taken its
    // own way to an end.
    if (!stream->stopped && stream->engine.state == VELTO_STREAM_STATE_IDLE) {
        VP_LOG_TRACE(LOG_MODULE, "the SYN for stream ID %llu was not taken, sending RST", (unsigned long long)streamId);
        vc_stream_abort(stream);
        vc_stream_manager_remove_stream(stream);
        vc_stream_manager_send_rst(manager, connection, streamId);
    }
    vc_stream_drop_ref(stream);
}

// A packet is one type byte, the stream id as a varint, a flags byte and the rest; the stream
// receives it from the flags on. With an id of two bytes the flags are at offset 3, so a packet of
// 20 bytes hands on 17. Packets too short or with an unreadable id are dropped without an RST,
// since there is no stream to name in it.
void vc_stream_manager_handle_packet(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                     void* connectionData, const uint8_t* data, uint16_t length)
{
    if (length == 0) {
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "stream manager handling packet. AT: %u", (unsigned)data[0]);
    if (length < 4) {
        return;
    }
    uint64_t streamId = 0;
    uint8_t idLength = 0;
    if (!vc_varint_decode(data + 1, (size_t)length - 1, &streamId, &idLength)) {
        return;
    }
    size_t flagsAt = 1 + (size_t)idLength;
    // The id may take up all the remaining bytes, leaving no flags byte to read.
    if (flagsAt >= length) {
        return;
    }
    uint8_t flags = data[flagsAt];
    const uint8_t* packet = data + flagsAt;
    uint16_t packetLength = (uint16_t)(length - flagsAt);

    // Looked up before the flags are judged, so a repeated SYN reaches the stream it opened
    // instead of creating a second one.
    struct vc_stream* stream = find_stream(manager, connection, streamId);
    if (stream != nullptr) {
        deliver(stream, packet, packetLength);
        return;
    }
    // An exact match: a SYN combined with another flag, such as an acknowledgement, opens nothing
    // and is answered with an RST below.
    if (flags == VELTO_STREAM_FLAG_SYN) {
        stream = create_stream(manager, connection, connectionData, streamId);
        if (stream == nullptr) {
            if (refusal_log_allowed(manager, VP_LOG_SEVERITY_ERROR)) {
                VP_LOG_ERROR(LOG_MODULE, "out of streaming resources, sending RST");
            }
            vc_stream_manager_send_rst(manager, connection, streamId);
            return;
        }
        open_stream(manager, stream, connection, packet, packetLength);
        return;
    }
    // An RST is never answered with an RST, or two sides without the stream could go on resetting
    // each other.
    if ((flags & VELTO_STREAM_FLAG_RST) != 0) {
        VP_LOG_TRACE(LOG_MODULE, "unable to handle packet of type %s, for stream ID %llu no such stream",
                     velto_stream_flags_as_string(flags), (unsigned long long)streamId);
        return;
    }
    vc_stream_manager_send_rst(manager, connection, streamId);
}

// At most one RST is under way per manager, because there is one send context and one buffer.
// While rstBuffer is set, further RSTs are dropped, not queued.
void vc_stream_manager_send_rst(struct vc_stream_manager* manager, struct vc_client_connection* connection,
                                uint64_t streamId)
{
    VP_LOG_TRACE(LOG_MODULE, "Sending RST to streamId: %llu", (unsigned long long)streamId);
    if (manager->rstBuffer != nullptr) {
        if (log_allowed(manager, &manager->rstDropLog, VP_LOG_SEVERITY_INFO, "dropped RSTs")) {
            VP_LOG_INFO(LOG_MODULE, "RST is sending dropping to send a new rst");
        }
        return;
    }
    struct vp_platform* pl = manager->owner.pl;
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Tried to send RST, but no memory left for packet");
        return;
    }
    uint8_t* start = vp_communication_buffer_start(pl, buffer);
    uint16_t size = vp_communication_buffer_size(pl, buffer);
    uint8_t* p = start;
    *p++ = STREAM_PACKET_TYPE;
    p = vc_varint_encode(p, streamId);
    size_t used = (size_t)(p - start);
    // Gets only the space left behind the type byte and the id, or 0 if they fill the buffer, as
    // the unsigned subtraction would otherwise wrap.
    size_t n = velto_stream_create_rst_packet(p, size > used ? size - used : 0);
    // Stored before the send, so that the completion callback finds the buffer to free.
    manager->rstBuffer = buffer;
    manager->rstSend.buffer = start;
    manager->rstSend.bufferSize = (uint16_t)(used + n);
    manager->rstSend.channelId = VP_DTLS_DEFAULT_CHANNEL;
    // Without a connection, or when the send is refused, the buffer is freed here; after an
    // accepted send it must stay untouched until vc_stream_manager_rst_sent.
    if (connection == nullptr ||
        manager->owner.sender.send(connection, &manager->rstSend, manager->owner.sender.userData) != VC_EC_OK) {
        vp_communication_buffer_free(pl, buffer);
        manager->rstBuffer = nullptr;
    }
}

static struct vc_stream_listener* find_listener(struct vc_stream_manager* manager, uint32_t port)
{
    VU_LLIST_FOREACH(struct vc_stream_listener, listener, &manager->listeners) {
        if (listener->port == port) {
            return listener;
        }
    }
    return nullptr;
}

// Offers the stream to the listener whose port equals the content type in the engine. The
// reference taken here passes to the listener's callback with the stream; without a listener,
// vc_stream_release lets the stream go.
void vc_stream_manager_ready_for_accept(struct vc_stream_manager* manager, struct vc_stream* stream)
{
    vc_stream_take_ref(stream);
    // Tells vc_stream_manager_remove_connection that the stream has been offered, so that it does
    // not take it out of the manager itself.
    stream->handedOut = 1;
    struct vc_stream_listener* listener = find_listener(manager, velto_stream_get_content_type(&stream->engine));
    // Without a listener the stream is a refusal, which a peer can repeat
    // with every SYN.
    if (listener != nullptr || refusal_log_allowed(manager, VP_LOG_SEVERITY_INFO)) {
        VP_LOG_INFO(LOG_MODULE, "New stream ready for accept. Looking for listener");
    }
    if (listener != nullptr) {
        listener->cb(VC_EC_OK, stream, listener->userData);
        return;
    }
    vc_stream_release(stream);
}

// Can be called more than once: both the index and the list are checked before anything is undone.
// It may drop the last reference, so a caller that uses the stream afterwards must hold its own.
void vc_stream_manager_remove_stream(struct vc_stream* stream)
{
    unindex_stream(manager_of(stream->owner), stream);
    if (!vu_llist_node_in_list(&stream->managerNode)) {
        return;
    }
    vu_llist_erase_node(&stream->managerNode);
    vc_stream_drop_ref(stream);
}

// Only unlinks the listener; its callback is not called, unlike in deinit.
void vc_stream_manager_remove_listener(struct vc_stream_listener* listener)
{
    vu_llist_erase_node(&listener->node);
}

void vc_stream_manager_remove_connection(struct vc_stream_manager* manager, struct vc_client_connection* connection)
{
    VU_LLIST_FOREACH(struct vc_stream, stream, &manager->streams) {
        if (stream->clientConnection != connection) {
            continue;
        }
        vc_stream_remove_connection(stream);
        // Keeps the stream valid through the abort and the removal, either of which may give up
        // another reference.
        vc_stream_take_ref(stream);
        if (!stream->stopped) {
            vc_stream_abort(stream);
            // A stream that was never offered has no holder outside to finish it, so it is removed
            // here. One already handed out stays in the list after the abort.
            if (!stream->handedOut) {
                vc_stream_manager_remove_stream(stream);
            }
        }
        vc_stream_drop_ref(stream);
    }
}
