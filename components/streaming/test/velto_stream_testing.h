#pragma once
// What the engine's tests look at beyond the owner's calls: the engine's
// internal events and packets, and queries that no owner needs.

#include <streaming/velto_stream.h>
#include <streaming/velto_stream_internal.h>

// Like velto_stream_read_buffer, but copies from the first segment only.
enum velto_stream_status velto_stream_read_buffer_once(struct velto_stream* stream, void* buffer, size_t size,
                                                       size_t* readen);
bool velto_stream_has_data(struct velto_stream* stream);
uint32_t velto_stream_unsent_segments(struct velto_stream* stream);
const char* velto_stream_module_event_as_string(enum velto_stream_module_event event);
// Not reentrant: one static buffer.
const char* velto_stream_stamp_as_string(struct velto_stream_stamp stamp);
// The record's main fields, at trace level into its log.
void velto_stream_dump_state(struct velto_stream* stream);
