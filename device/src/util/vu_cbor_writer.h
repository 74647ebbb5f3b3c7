#pragma once
// A CBOR writer for answers built in two passes: a pass without a buffer
// counts the bytes needed, a second pass into a buffer of that size writes
// them. Writing past the end writes nothing more but keeps counting.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vu_cbor_writer {
    uint8_t* buffer;  // NULL for the counting pass
    size_t capacity;
    size_t length;    // bytes the items written so far take
};

void vu_cbor_writer_init(struct vu_cbor_writer* writer, uint8_t* buffer, size_t capacity);
void vu_cbor_write_uint(struct vu_cbor_writer* writer, uint64_t value);
// False for a NULL text.
bool vu_cbor_write_text(struct vu_cbor_writer* writer, const char* text);
void vu_cbor_write_indef_map_start(struct vu_cbor_writer* writer);
void vu_cbor_write_indef_array_start(struct vu_cbor_writer* writer);
void vu_cbor_write_break(struct vu_cbor_writer* writer);
// The bytes that did not fit the buffer: 0 when everything was written.
size_t vu_cbor_writer_extra_bytes_needed(const struct vu_cbor_writer* writer);

// A definite byte string.
void vu_cbor_write_bytes(struct vu_cbor_writer* writer, const uint8_t* bytes, size_t length);
