// Names of states, events and flags for the log, and the state dump.

#include "velto_stream.h"

#include "velto_stream_internal.h"

// Turns the engine's enum values and packet flag bytes into short text for trace output, and
// writes a stream's main fields to its trace. Each lookup is a plain switch that returns a string
// literal, so the result needs no freeing and stays valid for the life of the program. A value
// without a case gets a fallback text rather than a null pointer, so the result can go straight
// into a %s. The dump reads the stream without changing it and prints the state as a number, not
// through the lookup.
const char* velto_stream_state_as_string(enum velto_stream_state state)
{
    switch (state) {
        case VELTO_STREAM_STATE_IDLE: return "IDLE";
        case VELTO_STREAM_STATE_ACCEPT: return "ACCEPT";
        case VELTO_STREAM_STATE_WAIT_ACCEPT: return "WAIT_ACCEPT";
        case VELTO_STREAM_STATE_SYN_SENT: return "SYN_SENT";
        case VELTO_STREAM_STATE_SYN_RCVD: return "SYN_RCVD";
        case VELTO_STREAM_STATE_ESTABLISHED: return "ESTABLISHED";
        case VELTO_STREAM_STATE_FIN_WAIT_1: return "FIN_WAIT_1";
        case VELTO_STREAM_STATE_FIN_WAIT_2: return "FIN_WAIT_2";
        case VELTO_STREAM_STATE_CLOSING: return "CLOSING";
        case VELTO_STREAM_STATE_TIME_WAIT: return "TIME_WAIT";
        case VELTO_STREAM_STATE_CLOSE_WAIT: return "CLOSE_WAIT";
        case VELTO_STREAM_STATE_LAST_ACK: return "LAST_ACK";
        case VELTO_STREAM_STATE_CLOSED: return "CLOSED";
        case VELTO_STREAM_STATE_ABORTED: return "ABORTED";
        case VELTO_STREAM_STATE_ABORTED_RST: return "ABORTED_RST";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a state
    // that was added to the enum but not here. Control gets here only with a value that matches no
    // case.
    return "w???";
}

const char* velto_stream_next_event_as_string(enum velto_stream_next_event_type event)
{
    switch (event) {
        case ET_ACCEPT: return "ET_ACCEPT";
        case ET_ACK: return "ET_ACK";
        case ET_SYN: return "ET_SYN";
        case ET_SYN_ACK: return "ET_SYN_ACK";
        case ET_DATA: return "ET_DATA";
        case ET_TIMEOUT: return "ET_TIMEOUT";
        case ET_RST: return "ET_RST";
        case ET_APPLICATION_EVENT: return "ET_APPLICATION_EVENT";
        case ET_TIME_WAIT: return "ET_TIME_WAIT";
        case ET_WAIT: return "ET_WAIT";
        case ET_NOTHING: return "ET_NOTHING";
        case ET_CLOSED: return "CLOSED";
    }
    return "Not here";
}

// The pending events of a stream are bits in a mask, and take_application_event turns a bit number
// into this enum: bit 2 becomes the value 2. The lookup itself does not depend on the numbers.
const char* velto_stream_application_event_as_string(enum velto_stream_application_event_type event)
{
    switch (event) {
        case APPLICATION_EVENT_TYPE_OPENED: return "APPLICATION_EVENT_TYPE_OPENED";
        case APPLICATION_EVENT_TYPE_DATA_READY: return "APPLICATION_EVENT_TYPE_DATA_READY";
        case APPLICATION_EVENT_TYPE_DATA_WRITE: return "APPLICATION_EVENT_TYPE_DATA_WRITE";
        case APPLICATION_EVENT_TYPE_READ_CLOSED: return "APPLICATION_EVENT_TYPE_READ_CLOSED";
        case APPLICATION_EVENT_TYPE_WRITE_CLOSED: return "APPLICATION_EVENT_TYPE_WRITE_CLOSED";
        case APPLICATION_EVENT_TYPE_CLOSED: return "APPLICATION_EVENT_TYPE_CLOSED";
    }
    return "APPLICATION_EVENT_TYPE_UNKNOWN";
}

const char* velto_stream_module_event_as_string(enum velto_stream_module_event event)
{
    switch (event) {
        case VELTO_STREAM_MODULE_EVENT_DATA_WRITTEN: return "DATA_WRITTEN";
        case VELTO_STREAM_MODULE_EVENT_DATA_READ: return "DATA_READ";
        case VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED: return "CLOSE_CALLED";
        case VELTO_STREAM_MODULE_EVENT_OPENED: return "OPENED";
        case VELTO_STREAM_MODULE_EVENT_ACCEPTED: return "ACCEPTED";
    }
    return "We should never reach this code";
}

// Compares the whole byte, not single bits, so a combination without its own case gives "Unknown"
// even if each of its bits is known. The packet trace passes the first byte of a received packet
// before it is checked, so the default has to cope with whatever arrives.
const char* velto_stream_flags_as_string(uint8_t flags)
{
    switch (flags) {
        case VELTO_STREAM_FLAG_SYN: return "SYN";
        case VELTO_STREAM_FLAG_SYN_ACK: return "SYN|ACK";
        case VELTO_STREAM_FLAG_ACK: return "ACK";
        case VELTO_STREAM_FLAG_RST: return "RST";
        case VELTO_STREAM_FLAG_FIN_ACK: return "FIN|ACK";
        default: return "Unknown";
    }
}

void velto_stream_dump_state(struct velto_stream* stream)
{
    VELTO_STREAM_TRACE(stream, "dump of velto_stream");
    VELTO_STREAM_TRACE(stream, " state %i", static_cast<int>(stream->state));
    VELTO_STREAM_TRACE(stream, " stream ");
    VELTO_STREAM_TRACE(stream, "  state %i", static_cast<int>(stream->state));
    VELTO_STREAM_TRACE(stream, "  retransCount %i", static_cast<int>(stream->retransCount));
    VELTO_STREAM_TRACE(stream, "  xmitMaxAllocated %u", stream->xmitMaxAllocated);
    // The sequence number counts only once the FIN is queued; before that 0 is printed, whatever
    // seq holds. A queued FIN with seq 120 prints 120.
    VELTO_STREAM_TRACE(stream, "  finSent %i", stream->finSegment.queued ? static_cast<int>(stream->finSegment.seq) : 0);
    VELTO_STREAM_TRACE(stream, "  maxAdvertisedWindow %u", stream->maxAdvertisedWindow);
    VELTO_STREAM_TRACE(stream, " congestion control");
    VELTO_STREAM_TRACE(stream, "  srtt %f", stream->srtt);
    VELTO_STREAM_TRACE(stream, "  rttVar %f", stream->rttVar);
    VELTO_STREAM_TRACE(stream, "  rto %hu", static_cast<unsigned short>(stream->rto));
    VELTO_STREAM_TRACE(stream, "  cwnd %f", stream->cwnd);
    VELTO_STREAM_TRACE(stream, "  ssThreshold %u", stream->ssThreshold);
    VELTO_STREAM_TRACE(stream, "  flightSize %u", stream->flightSize);
}
