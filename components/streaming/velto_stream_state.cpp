// The state moves every part of the engine makes: a change of state, the
// application events it raises, the owner's wake-up, and the ends of the
// close handshake once our FIN is acknowledged.

#include "velto_stream.h"

#include "velto_stream_internal.h"

// Changes a stream's state and collects application events as bits in the stream, while module
// events go out at once through a callback. velto_stream_fin_acked picks the step that follows an
// acknowledged FIN and leaves LAST_ACK to velto_stream_close_cleanly; both go through
// velto_stream_set_state, which also restarts the retransmission count.
void velto_stream_set_state(struct velto_stream* stream, enum velto_stream_state state)
{
    VELTO_STREAM_TRACE(stream, " STATE: %s -> %s", velto_stream_state_as_string(stream->state),
                       velto_stream_state_as_string(state));
    stream->state = state;
    stream->retransCount = 0;
}

void velto_stream_raise(struct velto_stream* stream, enum velto_stream_application_event_type event)
{
    // The event type is a bit position, so raising one again before it is cleared leaves a single
    // mark, and the uint8_t holds types 0 to 7.
    stream->applicationEvents = static_cast<uint8_t>(stream->applicationEvents | (1u << event));
}

void velto_stream_notify(struct velto_stream* stream, enum velto_stream_module_event event)
{
    if (stream->module->notify_event != nullptr) {
        stream->module->notify_event(event, stream->moduleUserData);
    }
}

void velto_stream_close_cleanly(struct velto_stream* stream)
{
    // Read before the state becomes CLOSED, after which LAST_ACK could no longer be recognised.
    bool fromLastAck = stream->state == VELTO_STREAM_STATE_LAST_ACK;
    velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSED);
    if (fromLastAck) {
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
    }
    velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
}

void velto_stream_fin_acked(struct velto_stream* stream)
{
    switch (stream->state) {
        case VELTO_STREAM_STATE_FIN_WAIT_1:
            velto_stream_set_state(stream, VELTO_STREAM_STATE_FIN_WAIT_2);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
            break;
        case VELTO_STREAM_STATE_CLOSING:
            velto_stream_set_state(stream, VELTO_STREAM_STATE_TIME_WAIT);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
            break;
        case VELTO_STREAM_STATE_LAST_ACK: velto_stream_close_cleanly(stream); break;
        // In FIN_WAIT_2, for one, a repeated call raises no second WRITE_CLOSED.
        default: break;
    }
}
