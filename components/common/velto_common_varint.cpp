#include "velto_common_varint.h"

bool velto_common_varint_decode(const uint8_t* bytes, size_t length, uint64_t* value, uint8_t* encodedLength)
{
    if (length == 0) {
        return false;
    }
    uint8_t n = static_cast<uint8_t>(1u << (bytes[0] >> 6));
    if (length < n) {
        return false;
    }
    uint64_t v = bytes[0] & 0x3F;
    for (uint8_t i = 1; i < n; i++) {
        v = (v << 8) | bytes[i];
    }
    *value = v;
    *encodedLength = n;
    return true;
}

uint8_t velto_common_varint_size(uint64_t value)
{
    if (value < (1ull << 6)) {
        return 1;
    }
    if (value < (1ull << 14)) {
        return 2;
    }
    if (value < (1ull << 30)) {
        return 4;
    }
    return 8;
}

uint8_t* velto_common_varint_encode(uint8_t* buffer, uint64_t value)
{
    uint8_t n = velto_common_varint_size(value);
    for (uint8_t i = 0; i < n; i++) {
        buffer[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    }
    // 00, 01, 10 or 11 in the top bits for 1, 2, 4 or 8 bytes.
    uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
    buffer[0] = static_cast<uint8_t>((buffer[0] & 0x3F) | prefix);
    return buffer + n;
}
