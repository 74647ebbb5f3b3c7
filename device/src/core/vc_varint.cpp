/*
 * Passes each call straight to the shared varint functions, adding no checks of its own.
 */
#include "vc_varint.h"

#include <common/velto_common_varint.h>

bool vc_varint_decode(const uint8_t* bytes, size_t length, uint64_t* value, uint8_t* encodedLength)
{
    return velto_common_varint_read(bytes, length, value, encodedLength);
}

uint8_t vc_varint_size(uint64_t value)
{
    return velto_common_varint_size(value);
}

// No capacity is passed, so buffer must have room for vc_varint_size(value) bytes.
uint8_t* vc_varint_encode(uint8_t* buffer, uint64_t value)
{
    return velto_common_varint_write(buffer, value);
}
