/*
 * Packs and unpacks integers of 1, 2, 4 or 8 bytes; the writer asks the size function for its
 * length, so both agree on the space a value takes.
 */
#include "velto_common_varint.h"

uint8_t velto_common_varint_size(uint64_t value)
{
    if (value < 64) {
        return 1;
    }
    if (value < 16384) {
        return 2;
    }
    if (value < (1ull << 30)) {
        return 4;
    }
    return 8;
}

uint8_t* velto_common_varint_write(uint8_t* out, uint64_t value)
{
    uint8_t n = velto_common_varint_size(value);
    uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
    for (uint8_t i = 0; i < n; i++) {
        out[i] = (uint8_t)(value >> (8 * (n - 1 - i)));
    }
    // 300 needs two bytes, 0x01 0x2C, and leaves here as 0x41 0x2C; reading turns 0x41 >> 6 back
    // into length 2.
    out[0] |= prefix;
    return out + n;
}

bool velto_common_varint_read(const uint8_t* in, size_t length, uint64_t* value, uint8_t* used)
{
    if (length == 0) {
        return false;
    }
    uint8_t n = (uint8_t)(1u << (in[0] >> 6));
    if (length < n) {
        return false;
    }
    uint64_t v = in[0] & 0x3F;
    for (uint8_t i = 1; i < n; i++) {
        v = (v << 8) | in[i];
    }
    *value = v;
    *used = n;
    return true;
}
