#pragma once
// The variable-length integer of stream ids and datagram ids: 1, 2, 4 or 8
// bytes, big-endian, the length in the two top bits of the first byte. The
// client's names for the body it shares with the device runtime
// (components/common/velto_common_varint.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto::streaming {

class Varint {
public:
    // Reads one integer from the start of buffer. On failure (empty or cut
    // short) returns false with value and length 0. Longer than needed forms
    // are accepted; bytes after the integer are not looked at.
    static bool decode(std::span<const uint8_t> buffer, uint64_t& value, uint8_t& length);

    // Appends the shortest form. Values above 2^62 - 1 do not fit: only their
    // low 62 bits would be written, so callers keep to the range.
    static void encode(std::vector<uint8_t>& out, uint64_t value);

    // The bytes of the shortest form: 1, 2, 4 or 8.
    static std::size_t encodedLength(uint64_t value);
};

} // namespace velto::streaming
