// Variable-length integers as the stream, datagram and tunnel headers carry
// them: decode, then check that the value survives a round trip through the
// shortest form and that the reader never claims more bytes than it was given.

#include <common/velto_common_varint.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    while (offset < size) {
        uint64_t value = 0;
        uint8_t length = 0;
        if (!velto_common_varint_decode(data + offset, size - offset, &value, &length)) {
            break;
        }
        if (length == 0 || length > size - offset || value > VELTO_COMMON_VARINT_MAX) {
            abort();
        }
        uint8_t encoded[8];
        uint8_t* end = velto_common_varint_encode(encoded, value);
        size_t shortest = (size_t)(end - encoded);
        uint64_t again = 0;
        uint8_t againLength = 0;
        if (shortest != velto_common_varint_size(value) || shortest > length ||
            !velto_common_varint_decode(encoded, shortest, &again, &againLength) || again != value ||
            againLength != shortest) {
            abort();
        }
        offset += length;
    }
    return 0;
}
