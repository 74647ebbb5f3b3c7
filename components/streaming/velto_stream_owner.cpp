// The owner's loop: one call that does the engine's own work for a moment and
// hands out only what the owner must do, and one that says how to set the
// owner's timer afterwards.

#include "velto_stream.h"

#include "velto_stream_internal.h"

namespace {

struct velto_stream_action idle(struct velto_stream* stream, enum velto_stream_next_event_type why)
{
    stream->idleEvent = why;
    return velto_stream_action{VELTO_STREAM_ACTION_NONE, why, 0};
}

// Takes the lowest pending application event.
enum velto_stream_application_event_type take_application_event(struct velto_stream* stream)
{
    uint32_t type = 0;
    while ((stream->applicationEvents & (1u << type)) == 0) {
        type++;
    }
    stream->applicationEvents = static_cast<uint8_t>(stream->applicationEvents & ~(1u << type));
    return static_cast<enum velto_stream_application_event_type>(type);
}

} // namespace

struct velto_stream_action velto_stream_next_action(struct velto_stream* stream, uint32_t now, uint8_t* buffer,
                                                    size_t bufferSize)
{
    // Each turn either hands something out or ends in an event that moves
    // the state or the deadline on, so that the next turn finds another.
    for (;;) {
        velto_stream_ensure_send_segment(stream, now);
        velto_stream_ensure_recv_segment(stream, now);
        enum velto_stream_next_event_type event = velto_stream_next_event(stream, now);
        switch (event) {
            case ET_ACCEPT:
                velto_stream_event_handled(stream, now, event);
                return velto_stream_action{VELTO_STREAM_ACTION_ACCEPT, event, 0};
            case ET_ACK:
            case ET_SYN:
            case ET_SYN_ACK:
            case ET_DATA:
            case ET_RST: {
                if (stream->packetOutstanding) {
                    return idle(stream, event);
                }
                size_t length = velto_stream_create_packet(stream, now, buffer, bufferSize, event);
                if (length == 0) {
                    return idle(stream, event);
                }
                // The event counts as handled once its packet is made: the
                // packet acknowledges everything received so far, and data
                // that arrives while it is on its way asks for an
                // acknowledgment of its own, which handling the event at the
                // send completion would wipe out.
                velto_stream_event_handled(stream, now, event);
                stream->packetOutstanding = 1;
                return velto_stream_action{VELTO_STREAM_ACTION_SEND, event, length};
            }
            case ET_TIMEOUT:
                velto_stream_handle_timeout(stream);
                velto_stream_event_handled(stream, now, event);
                continue;
            case ET_APPLICATION_EVENT:
                // Without a callback the events stay pending, and so does
                // everything the engine would do after them.
                if (stream->applicationEventCallback == nullptr) {
                    return idle(stream, event);
                }
                // The callback may call the stream's operations; the next
                // turn starts over from what they changed.
                velto_stream_dispatch_application_event(stream);
                velto_stream_event_handled(stream, now, event);
                continue;
            case ET_TIME_WAIT:
                velto_stream_handle_time_wait(stream);
                velto_stream_event_handled(stream, now, event);
                continue;
            case ET_WAIT:
            case ET_NOTHING:
            case ET_CLOSED: return idle(stream, event);
        }
        return idle(stream, event);
    }
}

void velto_stream_dispatch_application_event(struct velto_stream* stream)
{
    if (stream->applicationEventCallback == nullptr || stream->applicationEvents == 0) {
        return;
    }
    enum velto_stream_application_event_type type = take_application_event(stream);
    stream->applicationEventCallback(type, stream->applicationEventUserData);
}

void velto_stream_packet_sent(struct velto_stream* stream)
{
    stream->packetOutstanding = 0;
}

struct velto_stream_wake velto_stream_next_wake(struct velto_stream* stream, uint32_t now)
{
    struct velto_stream_wake wake{VELTO_STREAM_WAKE_NONE, 0, 0, stream->pastWakes};
    if (stream->idleEvent == ET_CLOSED) {
        stream->armedWake = velto_stream_stamp_infinite();
        wake.kind = VELTO_STREAM_WAKE_CANCEL;
        return wake;
    }
    // Nothing to wait for, or a packet held back: what ends that (a packet,
    // a call of the application, the owner's send completion) wakes the
    // owner's loop itself.
    if (stream->idleEvent != ET_WAIT) {
        return wake;
    }
    struct velto_stream_stamp next = velto_stream_next_timeout(stream);
    if (next.kind == VELTO_STREAM_STAMP_NOW) {
        wake.kind = VELTO_STREAM_WAKE_NOW;
        return wake;
    }
    if (next.kind != VELTO_STREAM_STAMP_AT || !velto_stream_stamp_less(next, stream->armedWake)) {
        return wake;
    }
    stream->armedWake = next;
    int64_t ms = velto_stream_stamp_ms_until(next, now);
    if (ms < 0) {
        stream->pastWakes++;
        if (stream->pastWakes > VELTO_STREAM_WAKE_PAST_LIMIT) {
            ms = VELTO_STREAM_WAKE_FALLBACK_MS;
        }
    } else {
        stream->pastWakes = 0;
    }
    int64_t delay = ms + VELTO_STREAM_WAKE_SLACK_MS;
    wake.kind = VELTO_STREAM_WAKE_ARM;
    wake.at = next.value;
    wake.delayMs = delay > 0 ? static_cast<uint32_t>(delay) : 0;
    wake.pastCount = stream->pastWakes;
    return wake;
}

void velto_stream_timer_fired(struct velto_stream* stream)
{
    stream->armedWake = velto_stream_stamp_infinite();
}
