#include "varint.hpp"

namespace velto::streaming {

bool Varint::decode(std::span<const uint8_t> buffer, uint64_t& value, uint8_t& length)
{
    value = 0;
    length = 0;
    if (buffer.empty()) {
        return false;
    }
    uint8_t needed = static_cast<uint8_t>(1u << (buffer[0] >> 6));
    if (buffer.size() < needed) {
        return false;
    }
    uint64_t v = buffer[0] & 0x3f;
    for (uint8_t i = 1; i < needed; i++) {
        v = (v << 8) | buffer[i];
    }
    value = v;
    length = needed;
    return true;
}

std::size_t Varint::encodedLength(uint64_t value)
{
    if (value < 0x40) {
        return 1;
    }
    if (value < 0x4000) {
        return 2;
    }
    if (value < 0x40000000) {
        return 4;
    }
    return 8;
}

void Varint::encode(std::vector<uint8_t>& out, uint64_t value)
{
    if (value < 0x40) {
        out.push_back(static_cast<uint8_t>(value));
    } else if (value < 0x4000) {
        out.push_back(static_cast<uint8_t>((value >> 8) | 0x40));
        out.push_back(static_cast<uint8_t>(value));
    } else if (value < 0x40000000) {
        out.push_back(static_cast<uint8_t>((value >> 24) | 0x80));
        out.push_back(static_cast<uint8_t>(value >> 16));
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value));
    } else {
        out.push_back(static_cast<uint8_t>((value >> 56) | 0xc0));
        for (int shift = 48; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
}

} // namespace velto::streaming
