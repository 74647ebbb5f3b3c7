#pragma once
// The variable-length integer of stream ids, datagram ids and fragment ids
// (the QUIC form): the two top bits of the first byte give 1, 2, 4 or 8 bytes,
// the remaining bits are the value, big-endian. The one body behind the
// client's and the device's own names for it.

#include <cstddef>
#include <cstdint>

#define VELTO_COMMON_VARINT_MAX ((uint64_t)0x3FFFFFFFFFFFFFFFull)

// Reads one integer from the start of bytes. False, with value and length
// untouched, when there are no bytes or fewer than the first byte announces.
// A longer form than needed is accepted; bytes after the integer are not read.
bool velto_common_varint_decode(const uint8_t* bytes, size_t length, uint64_t* value, uint8_t* encodedLength);

// Bytes of the shortest form: 1 below 2^6, 2 below 2^14, 4 below 2^30, else 8.
uint8_t velto_common_varint_size(uint64_t value);

// Writes the shortest form into buffer, which has room for
// velto_common_varint_size(value) bytes, and returns the end of what it wrote.
// Only the low 62 bits of a larger value are written.
uint8_t* velto_common_varint_encode(uint8_t* buffer, uint64_t value);
