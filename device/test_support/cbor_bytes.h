#pragma once
// CBOR item heads written by hand for test bodies, so that a body can also be
// one that a CBOR encoder would not write.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto_test {

// The head of an item of the major type with the length (or count) argument,
// up to 65535.
inline void appendCborHead(std::vector<uint8_t>& out, uint8_t major, size_t length)
{
    if (length < 24) {
        out.push_back((uint8_t)(major << 5 | length));
    } else if (length < 256) {
        out.push_back((uint8_t)(major << 5 | 24));
        out.push_back((uint8_t)length);
    } else {
        out.push_back((uint8_t)(major << 5 | 25));
        out.push_back((uint8_t)(length >> 8));
        out.push_back((uint8_t)length);
    }
}

}  // namespace velto_test
