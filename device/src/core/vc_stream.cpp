/*
 * Drives one stream engine from the event queue. Received packets, timer expiries, send
 * completions and the engine's own notifications all lead to the pump, vc_stream_handle_state,
 * which asks the engine for its next action until it has sent a packet or has nothing left but a
 * timer to arm. While it works, the engine reports application events, which move data for pending
 * reads and writes and resolve their futures. Once stopped is set, these entry points leave the
 * engine alone. References keep the memory alive until queued pump events have run.
 */
#include "vc_stream.h"

#include "vc_varint.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <stddef.h>

static const char* LOG_MODULE = "stream";

static const uint8_t STREAM_PACKET_TYPE = 0x05;

static void vc_stream_application_event(enum velto_stream_application_event_type type, void* userData);

static struct vc_stream* stream_of(void* userData)
{
    return (struct vc_stream*)userData;
}

static vc_error status_to_error(enum velto_stream_status status)
{
    switch (status) {
        case VELTO_STREAM_STATUS_OK: return VC_EC_OK;
        case VELTO_STREAM_STATUS_CLOSED: return VC_EC_STREAM_CLOSED;
        case VELTO_STREAM_STATUS_EOF: return VC_EC_EOF;
        case VELTO_STREAM_STATUS_ABORTED: return VC_EC_ABORTED;
        default: return VC_EC_UNKNOWN;
    }
}

// Resolves the future in a slot at most once: the slot is emptied before the resolver is called,
// and an empty slot is ignored. Callers can therefore resolve a slot without knowing whether
// anyone is waiting.
static void resolve(struct vc_stream* stream, struct VeltoDeviceFuture_** slot, vc_error ec)
{
    struct VeltoDeviceFuture_* future = *slot;
    if (future == nullptr) {
        return;
    }
    *slot = nullptr;
    if (stream->owner->resolveFuture != nullptr) {
        stream->owner->resolveFuture(future, ec);
    }
}

// The time passed into the engine.
static uint32_t now_ms(struct vc_stream* stream)
{
    return vp_timestamp_now_ms(&stream->pl->timestamp);
}

// Queues the pump; a newly queued event holds a reference until it has run.
static void post_stream_event(struct vc_stream* stream)
{
    if (vp_event_queue_post_maybe_double(&stream->pl->eq, stream->streamEvent)) {
        vc_stream_take_ref(stream);
    }
}

void vc_stream_notify_event(enum velto_stream_module_event event, void* userData)
{
    struct vc_stream* stream = stream_of(userData);
    // Only noted here; the pump sees the flag and tells the owner, outside the engine call that
    // raised this event.
    if (event == VELTO_STREAM_MODULE_EVENT_ACCEPTED) {
        stream->accepted = 1;
    }
    if (!stream->stopped) {
        post_stream_event(stream);
    }
}

// Runs the pump, then gives back the reference taken when the event was queued. The drop must come
// last, since it may free the stream.
static void stream_event(void* userData)
{
    struct vc_stream* stream = stream_of(userData);
    vc_stream_handle_state(stream);
    vc_stream_drop_ref(stream);
}

static void vc_stream_timer_event(void* userData)
{
    struct vc_stream* stream = stream_of(userData);
    // After an abort the engine must not be driven any more, so a late expiry is ignored.
    if (stream->stopped) {
        return;
    }
    velto_stream_timer_fired(&stream->engine);
    vc_stream_handle_state(stream);
}

// Tells the engine that its packet is out, then pumps for the next one. The send's error code is
// ignored: a failed send counts as sent, and recovery is left to retransmission.
static void vc_stream_send_done(vc_error, void* userData)
{
    struct vc_stream* stream = stream_of(userData);
    if (stream->stopped) {
        return;
    }
    velto_stream_packet_sent(&stream->engine);
    vc_stream_handle_state(stream);
}

// Runs when the last reference is dropped. The owner is told while the stream's memory still
// exists, because it receives the stream pointer; vp_free comes after that.
static void vc_stream_free(struct vp_ref* ref)
{
    struct vc_stream* stream = (struct vc_stream*)((uint8_t*)ref - offsetof(struct vc_stream, ref));
    struct vc_stream_owner* owner = stream->owner;
    velto_stream_destroy(&stream->engine);
    vp_event_queue_destroy_event(&stream->pl->eq, stream->streamEvent);
    vp_event_queue_destroy_event(&stream->pl->eq, stream->timerEvent);
    vp_completion_event_deinit(&stream->packetSend.ev);
    owner->freed(owner, stream);
    vp_free(stream);
}

// Creates the two events and the send completion first, since these can fail, and undoes the
// earlier ones on failure; the caller keeps the memory then. The future slots, waiting and
// accepted are not set here, so they must already be zero.
vc_error vc_stream_init(struct vc_stream* stream, struct vc_stream_owner* owner, uint64_t streamId, uint64_t nonce,
                        struct vc_client_connection* connection, void* connectionData)
{
    struct vp_platform* pl = owner->pl;
    vc_error ec = vp_event_queue_create_event(&pl->eq, &stream_event, stream, &stream->streamEvent);
    if (ec != VC_EC_OK) {
        return ec;
    }
    ec = vp_event_queue_create_event(&pl->eq, &vc_stream_timer_event, stream, &stream->timerEvent);
    if (ec != VC_EC_OK) {
        vp_event_queue_destroy_event(&pl->eq, stream->streamEvent);
        return ec;
    }
    ec = vp_completion_event_init(&pl->eq, &stream->packetSend.ev, &vc_stream_send_done, stream, &stream->ref);
    if (ec != VC_EC_OK) {
        vp_event_queue_destroy_event(&pl->eq, stream->streamEvent);
        vp_event_queue_destroy_event(&pl->eq, stream->timerEvent);
        return ec;
    }
    vu_llist_node_init(&stream->packetSend.sendListNode);
    vu_llist_node_init(&stream->managerNode);
    vu_llist_node_init(&stream->backlogNode);
    // From here on the stream is freed by dropping its references, through vc_stream_free.
    vp_ref_init(&stream->ref, &pl->lifetime, &vc_stream_free);
    stream->clientConnection = connection;
    stream->owner = owner;
    stream->stopped = 0;
    stream->streamId = streamId;
    stream->pl = pl;
    stream->connectionData = connectionData;
    stream->handedOut = 0;
    // The prefix stays in place for the stream's whole life and the engine builds each packet
    // behind it. If the id encodes to one byte, the prefix is 2 bytes long and the engine has 1150
    // - 2 = 1148 bytes.
    uint8_t* p = stream->packetBuffer;
    *p++ = STREAM_PACKET_TYPE;
    p = vc_varint_encode(p, streamId);
    stream->packetPrefixLength = (uint8_t)(p - stream->packetBuffer);

    velto_stream_init(&stream->engine, &owner->engineModule, stream);
    velto_stream_set_application_event_callback(&stream->engine, &vc_stream_application_event, stream);
    velto_stream_set_segment_sizes(&stream->engine, VELTO_STREAM_OFFERED_SEGMENT_SIZE,
                                   VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    uint8_t nonceBytes[VELTO_STREAM_NONCE_SIZE];
    for (size_t i = 0; i < VELTO_STREAM_NONCE_SIZE; i++) {
        // Least significant byte first: a nonce of 0x0102 gives the bytes 02, 01 and then zeros.
        nonceBytes[i] = (uint8_t)(nonce >> (8 * i));
    }
    velto_stream_set_responder_nonce(&stream->engine, nonceBytes);
    return VC_EC_OK;
}

void vc_stream_take_ref(struct vc_stream* stream)
{
    vp_ref_take(&stream->ref);
}

void vc_stream_drop_ref(struct vc_stream* stream)
{
    vp_ref_drop(&stream->ref);
}

void vc_stream_handle_packet(struct vc_stream* stream, const uint8_t* packet, uint16_t length)
{
    if (stream->stopped) {
        return;
    }
    velto_stream_handle_packet(&stream->engine, now_ms(stream), packet, length);
    // The pump runs once the datagrams received together have all been
    // handled, so that one ACK answers them all.
    post_stream_event(stream);
}

// Sends the packet that the engine built behind the prefix in the packet
// buffer; the completion continues the pump.
static void send_packet(struct vc_stream* stream, size_t length)
{
    // With the connection gone the packet is dropped but counted as sent, so that the engine moves
    // on. The pump is queued instead of called, which keeps this from recursing into it.
    if (stream->clientConnection == nullptr) {
        velto_stream_packet_sent(&stream->engine);
        if (!stream->stopped) {
            post_stream_event(stream);
        }
        return;
    }
    stream->packetSend.buffer = stream->packetBuffer;
    // The prefix travels with the packet: 2 prefix bytes and 100 from the engine make 102.
    stream->packetSend.bufferSize = (uint16_t)(stream->packetPrefixLength + length);
    stream->packetSend.channelId = VP_DTLS_DEFAULT_CHANNEL;
    struct vc_sender* sender = &stream->owner->sender;
    vc_error ec = sender->send(stream->clientConnection, &stream->packetSend, sender->userData);
    if (ec != VC_EC_OK) {
        // Counted as sent: the engine's own timers retransmit.
        VP_LOG_ERROR(LOG_MODULE, "dtls send returned ec: %u", (unsigned)ec);
        velto_stream_packet_sent(&stream->engine);
        post_stream_event(stream);
    }
}

// Sets the timer to what the engine wants once it has no action left. CANCEL stops a running
// timer, NONE leaves it as it is, and ARM posts it with the given delay. NOW is unexpected because
// the pump has just been told that there is nothing to do.
static void arm_timer(struct vc_stream* stream, uint32_t now)
{
    struct velto_stream_wake wake = velto_stream_next_wake(&stream->engine, now);
    switch (wake.kind) {
        case VELTO_STREAM_WAKE_NOW: VP_LOG_ERROR(LOG_MODULE, "Next event should not be now"); return;
        case VELTO_STREAM_WAKE_CANCEL: vp_event_queue_cancel(&stream->pl->eq, stream->timerEvent); return;
        case VELTO_STREAM_WAKE_NONE: return;
        case VELTO_STREAM_WAKE_ARM: break;
    }
    if (wake.pastCount > VELTO_STREAM_WAKE_PAST_LIMIT) {
        VP_LOG_ERROR(LOG_MODULE, "next timeout has been negative %u times, this is a problem.",
                     (unsigned)wake.pastCount);
    }
    vp_event_queue_post_timed(&stream->pl->eq, stream->timerEvent, wake.delayMs);
}

// Asks the engine for one action after another. The loop tests stopped on each round because the
// owner's callbacks may abort the stream.
void vc_stream_handle_state(struct vc_stream* stream)
{
    size_t prefix = stream->packetPrefixLength;
    while (!stream->stopped) {
        if (stream->waiting && stream->accepted) {
            // May reset the stream, which ends the loop.
            stream->owner->accepted(stream->owner, stream);
            continue;
        }
        uint32_t now = now_ms(stream);
        struct velto_stream_action action = velto_stream_next_action(
            &stream->engine, now, stream->packetBuffer + prefix, sizeof(stream->packetBuffer) - prefix);
        if (vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
            VP_LOG_TRACE(LOG_MODULE, "next event to handle %s current state %s",
                         velto_stream_next_event_as_string(action.event),
                         velto_stream_state_as_string(stream->engine.state));
        }
        switch (action.type) {
            case VELTO_STREAM_ACTION_ACCEPT: stream->owner->offer(stream->owner, stream); continue;
            // Ends the pump after one packet, since the packet buffer is in use until the send is
            // done; the completion, or the event queued when nothing was sent, starts it again.
            case VELTO_STREAM_ACTION_SEND: send_packet(stream, action.packetLength); return;
            case VELTO_STREAM_ACTION_NONE: arm_timer(stream, now); return;
        }
        return;
    }
}

// Read and write steps.

static void resolve_read(struct vc_stream* stream, vc_error ec)
{
    // The buffer fields are cleared before the future resolves, because the application may then
    // reuse its buffer or start another read.
    stream->readBuffer = nullptr;
    stream->readRemaining = 0;
    stream->readLength = nullptr;
    if (stream->readAllFuture != nullptr) {
        resolve(stream, &stream->readAllFuture, ec);
    } else if (stream->readSomeFuture != nullptr) {
        resolve(stream, &stream->readSomeFuture, ec);
    } else {
        VP_LOG_ERROR(LOG_MODULE, "Tried to resolve read futures which does not exist");
    }
}

// Moves what the engine has into the pending read. Take a read of 100 bytes when 60 have arrived:
// readSome resolves at once with 60, while readAll keeps its future with readRemaining at 40 and
// resolves when those have come too. A status other than OK resolves either kind with its error.
void vc_stream_do_read(struct vc_stream* stream)
{
    if (stream->readAllFuture == nullptr && stream->readSomeFuture == nullptr) {
        VP_LOG_TRACE(LOG_MODULE, "Stream do read with no read future");
        return;
    }
    size_t n = 0;
    enum velto_stream_status status =
        velto_stream_read_buffer(&stream->engine, stream->readBuffer, stream->readRemaining, &n);
    if (status != VELTO_STREAM_STATUS_OK) {
        resolve_read(stream, status_to_error(status));
        return;
    }
    // Nothing to read yet: the future stays pending until a later event calls this again.
    if (n == 0) {
        return;
    }
    // Adds up over several steps, so a readAll that ends with an error still shows how much it
    // received.
    if (stream->readLength != nullptr) {
        *stream->readLength += n;
    }
    stream->readBuffer += n;
    stream->readRemaining -= n;
    if (stream->readAllFuture != nullptr) {
        if (stream->readRemaining == 0) {
            resolve_read(stream, VC_EC_OK);
        }
        return;
    }
    if (stream->readSomeFuture != nullptr) {
        resolve_read(stream, VC_EC_OK);
        return;
    }
    VP_LOG_ERROR(LOG_MODULE, "Reached imposible stream state. Futures exist but dont");
}

static void resolve_write(struct vc_stream* stream, vc_error ec)
{
    stream->writeBuffer = nullptr;
    stream->writeRemaining = 0;
    resolve(stream, &stream->writeFuture, ec);
}

// Offers the rest of the pending write to the engine. If it takes 600 of 1000 bytes, the buffer
// moves on by 600, 400 remain and the future waits for the next DATA_WRITE event. Success means
// that the engine has taken every byte.
void vc_stream_do_write(struct vc_stream* stream)
{
    size_t n = 0;
    enum velto_stream_status status =
        velto_stream_write_buffer(&stream->engine, now_ms(stream), stream->writeBuffer, stream->writeRemaining, &n);
    if (status != VELTO_STREAM_STATUS_OK) {
        resolve_write(stream, status_to_error(status));
        return;
    }
    if (n == stream->writeRemaining) {
        resolve_write(stream, VC_EC_OK);
    } else if (n > 0) {
        stream->writeBuffer += n;
        stream->writeRemaining -= n;
    }
}

// Called by the engine from inside the pump's velto_stream_next_action, so on
// the event-queue thread; the futures it resolves complete on the future
// thread, never inside the call that started them.
static void vc_stream_application_event(enum velto_stream_application_event_type type, void* userData)
{
    struct vc_stream* stream = stream_of(userData);
    // The abort has already resolved the futures.
    if (stream->stopped) {
        return;
    }
    if (vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
        VP_LOG_TRACE(LOG_MODULE, "application event %s current state %s",
                     velto_stream_application_event_as_string(type),
                     velto_stream_state_as_string(stream->engine.state));
    }
    switch (type) {
        case APPLICATION_EVENT_TYPE_OPENED: resolve(stream, &stream->acceptFuture, VC_EC_OK); break;
        // Both events go through the read step: the status the engine returns there decides
        // whether a waiting read gets data or ends with an error such as VC_EC_EOF.
        case APPLICATION_EVENT_TYPE_DATA_READY:
        case APPLICATION_EVENT_TYPE_READ_CLOSED: vc_stream_do_read(stream); break;
        case APPLICATION_EVENT_TYPE_DATA_WRITE:
            if (stream->writeFuture != nullptr) {
                vc_stream_do_write(stream);
            }
            break;
        case APPLICATION_EVENT_TYPE_WRITE_CLOSED: resolve(stream, &stream->closeFuture, VC_EC_OK); break;
        // No further progress is expected, so each pending operation is tried once more to collect
        // its final status. The accept future is resolved as aborted, which does nothing if OPENED
        // resolved it earlier.
        case APPLICATION_EVENT_TYPE_CLOSED:
            if (stream->writeFuture != nullptr) {
                vc_stream_do_write(stream);
            }
            resolve(stream, &stream->acceptFuture, VC_EC_ABORTED);
            vc_stream_do_read(stream);
            if (stream->closeFuture != nullptr) {
                enum velto_stream_status status = velto_stream_close(&stream->engine, now_ms(stream));
                if (status != VELTO_STREAM_STATUS_OK) {
                    resolve(stream, &stream->closeFuture, status_to_error(status));
                }
            }
            break;
        default:
            VP_LOG_ERROR(LOG_MODULE, "Unknown stream application event type %s",
                         velto_stream_application_event_as_string(type));
            break;
    }
}

// Stops the stream at once and ends its pending operations with VC_EC_ABORTED. A second call does
// nothing. It drops no reference, so the stream itself remains until its holders let go.
void vc_stream_abort(struct vc_stream* stream)
{
    if (stream->stopped) {
        return;
    }
    // Set before anything else, so that callbacks arriving from here on leave the engine alone.
    stream->stopped = 1;
    // The reset needs both the connection and the stream id, which are cleared at the end.
    if (velto_stream_needs_rst(&stream->engine) && stream->clientConnection != nullptr) {
        VP_LOG_TRACE(LOG_MODULE, "Sending RST");
        stream->owner->send_rst(stream->owner, stream->clientConnection, stream->streamId);
    }
    vp_event_queue_cancel(&stream->pl->eq, stream->timerEvent);
    resolve(stream, &stream->acceptFuture, VC_EC_ABORTED);
    if (stream->readAllFuture != nullptr || stream->readSomeFuture != nullptr) {
        stream->readBuffer = nullptr;
        stream->readRemaining = 0;
        stream->readLength = nullptr;
    }
    resolve(stream, &stream->readAllFuture, VC_EC_ABORTED);
    resolve(stream, &stream->readSomeFuture, VC_EC_ABORTED);
    if (stream->writeFuture != nullptr) {
        resolve_write(stream, VC_EC_ABORTED);
    }
    resolve(stream, &stream->closeFuture, VC_EC_ABORTED);
    // The owner takes the stream out of the index while its connection and id are still set.
    stream->owner->unindex(stream->owner, stream);
    stream->clientConnection = nullptr;
    stream->streamId = 0;
}

// The final drop may free the stream, so the caller must not use the pointer afterwards. A pump
// event still queued holds its own reference and finds the stream stopped.
void vc_stream_release(struct vc_stream* stream)
{
    vc_stream_abort(stream);
    stream->owner->remove(stream->owner, stream);
    vc_stream_drop_ref(stream);
}

// Detaches the stream without stopping it: pending futures stay as they are, later packets are
// counted as sent without going anywhere, and an abort sends no RST.
void vc_stream_remove_connection(struct vc_stream* stream)
{
    stream->owner->unindex(stream->owner, stream);
    stream->clientConnection = nullptr;
}
