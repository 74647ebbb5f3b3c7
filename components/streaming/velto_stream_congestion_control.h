#pragma once
// Round-trip estimate, retransmission timeout and the congestion window of a
// stream. cwnd is a credit: every segment sent takes one unit, every segment
// acked gives units back, so it can fall below zero.

#include "velto_stream.h"

void velto_stream_congestion_control_init(struct velto_stream* stream);
bool velto_stream_congestion_control_can_send(struct velto_stream* stream);
// The writer's gate, asked before each segment that it takes.
bool velto_stream_congestion_control_accept_more_data(struct velto_stream* stream);
// One segment acked.
void velto_stream_congestion_control_handle_ack(struct velto_stream* stream, uint32_t seq);
// A segment declared lost.
void velto_stream_congestion_control_adjust_ssthreshold(struct velto_stream* stream, uint32_t seq);
// Retransmission timeout.
void velto_stream_congestion_control_timeout(struct velto_stream* stream);
// One round-trip sample for a segment acked by an Ack with this timestampEcho.
void velto_stream_congestion_control_update_timeouts(struct velto_stream* stream,
                                                     struct velto_stream_send_segment* segment,
                                                     uint32_t timestampEcho, uint32_t now);
// Called when the sent list has become empty: no acknowledgment is left to
// give credit back, so a credit spent below one is raised to one.
void velto_stream_congestion_control_nothing_in_flight(struct velto_stream* stream);
