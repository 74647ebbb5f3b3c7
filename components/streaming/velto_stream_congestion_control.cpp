/*
 * Turns acknowledgments, losses and timeouts into a send credit, a ceiling for the writer and a
 * retransmission timeout. For each acked segment the data path passes the round-trip sample first
 * and then the ack, while the segment still exists. A segment reported missing twice starts a
 * recovery, which sets the threshold to half the flight. All state lives in the stream record;
 * flightSize is shared with the data path, which raises it when new segments go out.
 */
#include "velto_stream_congestion_control.h"

#include "velto_stream_internal.h"

#include <cmath>

namespace {

const uint32_t MAX_RTO_MS = 16000;
const uint32_t RTO_SLACK_MS = 500;
const uint32_t INITIAL_SS_THRESHOLD = 2147483647;
const double INITIAL_CWND = 8.0;
const uint32_t MAX_NOT_SENT = 100;
const uint32_t MAX_FLIGHT_SIZE = 10000;

} // namespace

void velto_stream_congestion_control_init(struct velto_stream* stream)
{
    stream->srtt = 1000.0;
    stream->rttVar = 0;
    stream->rto = 1000;
    stream->firstRttSample = 1;
    stream->cwnd = INITIAL_CWND;
    stream->maxWindow = INITIAL_CWND;
    stream->ssThreshold = INITIAL_SS_THRESHOLD;
    stream->flightSize = 0;
    stream->inRecovery = 0;
    stream->recoverySequenceNumber = 0;
}

bool velto_stream_congestion_control_can_send(struct velto_stream* stream)
{
    return stream->cwnd > 0;
}

bool velto_stream_congestion_control_accept_more_data(struct velto_stream* stream)
{
    // A negative cwnd refuses the writer even when nothing is unsent.
    uint32_t notSent = stream->unsentListCount;
    if (notSent <= stream->cwnd && stream->flightSize + notSent <= stream->maxWindow && notSent <= MAX_NOT_SENT &&
        stream->flightSize <= MAX_FLIGHT_SIZE) {
        return true;
    }
    VELTO_STREAM_TRACE(stream, "Stream  does not accept more data notSent: %u, cwnd %f", notSent, stream->cwnd);
    return false;
}

void velto_stream_congestion_control_handle_ack(struct velto_stream* stream, uint32_t seq)
{
    // Recovery ends with the ack of the very segment whose loss began it.
    if (stream->inRecovery && seq == stream->recoverySequenceNumber) {
        stream->inRecovery = 0;
    }
    if (stream->flightSize < stream->ssThreshold) {
        VELTO_STREAM_TRACE(stream, "slow starting! %f", stream->cwnd);
        stream->cwnd += 2;
    } else {
        // The divisor is not zero here: flightSize is at least ssThreshold, which is never set
        // below 8. At a flight of 20, twenty acks add about one unit beyond the credit they
        // return.
        stream->cwnd += 1.0 + 1.0 / stream->flightSize;
    }
    double doubleFlight = 2.0 * stream->flightSize;
    if (doubleFlight > stream->maxWindow) {
        stream->maxWindow = doubleFlight;
    }
    if (stream->flightSize > 0) {
        stream->flightSize--;
    }
    VELTO_STREAM_TRACE(stream, "adjusting cwnd: %f, ssThreshold: %u, flightSize %d", stream->cwnd,
                       stream->ssThreshold, static_cast<int>(stream->flightSize));
}

void velto_stream_congestion_control_adjust_ssthreshold(struct velto_stream* stream, uint32_t seq)
{
    // Further losses during one recovery do not shrink the window again.
    if (stream->inRecovery) {
        return;
    }
    double half = stream->flightSize * 0.5;
    // A flight of 30 gives 15 and a maxWindow of 30; a flight of 10 gives 5, raised to 8, and 16.
    stream->ssThreshold = half > 8 ? static_cast<uint32_t>(half) : 8;
    stream->maxWindow = 2.0 * stream->ssThreshold;
    VELTO_STREAM_TRACE(stream, "Setting ssThreshold: %u, flightSize: %u", stream->ssThreshold, stream->flightSize);
    stream->inRecovery = 1;
    stream->recoverySequenceNumber = seq;
}

void velto_stream_congestion_control_timeout(struct velto_stream* stream)
{
    VELTO_STREAM_TRACE(stream, "velto_stream_congestion_control_timeout");
    stream->cwnd = INITIAL_CWND;
    stream->maxWindow = INITIAL_CWND;
    stream->ssThreshold = INITIAL_SS_THRESHOLD;
    uint32_t doubled = stream->rto * 2;
    stream->rto = doubled > MAX_RTO_MS ? MAX_RTO_MS : doubled;
    // The next sample replaces the old estimate instead of being averaged into it.
    stream->firstRttSample = 1;
}

void velto_stream_congestion_control_update_timeouts(struct velto_stream* stream,
                                                     struct velto_stream_send_segment* segment,
                                                     uint32_t timestampEcho, uint32_t now)
{
    // The echo is older than the segment's latest transmission, so the elapsed time would not
    // measure a round trip.
    if (velto_stream_seq_after(segment->sentTimestamp, timestampEcho)) {
        return;
    }
    int32_t elapsed = static_cast<int32_t>(now - segment->sentAt.value);
    double t = std::fabs(static_cast<double>(elapsed));
    if (stream->firstRttSample) {
        stream->srtt = t;
        stream->rttVar = t / 2;
        stream->firstRttSample = 0;
    } else {
        // Uses the old srtt, so it must come before the next line. Samples of 100 and then 200 ms
        // give rttVar 50, then 62.5, srtt 112.5 and a timeout of 362 + 500 = 862 ms.
        stream->rttVar = 0.75 * stream->rttVar + 0.25 * std::fabs(stream->srtt - t);
        stream->srtt = 0.875 * stream->srtt + 0.125 * t;
    }
    double rto = stream->srtt + 4 * stream->rttVar;
    stream->rto = rto >= MAX_RTO_MS ? MAX_RTO_MS : static_cast<uint32_t>(rto);
    VELTO_STREAM_TRACE(stream, "packet time %f, stream->srtt %f, stream->rttVar %f, stream->rto %u", t, stream->srtt,
                       stream->rttVar, stream->rto);
    stream->rto += RTO_SLACK_MS;
    if (stream->rto > MAX_RTO_MS) {
        stream->rto = MAX_RTO_MS;
    }
}

void velto_stream_congestion_control_nothing_in_flight(struct velto_stream* stream)
{
    if (stream->cwnd < 1.0) {
        stream->cwnd = 1.0;
    }
}
