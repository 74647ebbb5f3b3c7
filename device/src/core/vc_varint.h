#pragma once
// The variable-length integer of stream and datagram ids: the two top bits of
// the first byte give 1, 2, 4 or 8 bytes, the rest is the value big-endian.
// The device's names for the body it shares with the client library
// (components/common/velto_common_varint.h).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <common/velto_common_varint.h>

#define VC_VARINT_MAX VELTO_COMMON_VARINT_MAX

// False when the bytes are fewer than the first byte announces (or none).
bool vc_varint_decode(const uint8_t* bytes, size_t length, uint64_t* value, uint8_t* encodedLength);
// Writes the shortest form (the value must not exceed VC_VARINT_MAX) and
// returns the end of the written bytes.
uint8_t* vc_varint_encode(uint8_t* buffer, uint64_t value);
// Bytes of the shortest form: 1, 2, 4 or 8.
uint8_t vc_varint_size(uint64_t value);
