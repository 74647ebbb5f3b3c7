#pragma once
// The variable-length integer of stream ids, datagram ports and UDP tunnel
// datagram ids: the two top bits of the first byte give 1, 2, 4 or 8 bytes,
// the remaining bits are the value, most significant first.

#include <cstddef>
#include <cstdint>

#define VELTO_COMMON_VARINT_MAX ((uint64_t)0x3FFFFFFFFFFFFFFFull)

// Bytes of the shortest form: 1, 2, 4 or 8.
uint8_t velto_common_varint_size(uint64_t value);
// Writes the shortest form (the value must not exceed the maximum) and
// returns the end of the written bytes.
uint8_t* velto_common_varint_write(uint8_t* out, uint64_t value);
// Any of the four lengths for any value; false when the bytes are fewer than
// the first byte announces (or none).
bool velto_common_varint_read(const uint8_t* in, size_t length, uint64_t* value, uint8_t* used);
