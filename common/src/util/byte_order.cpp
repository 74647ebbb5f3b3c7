/*
 * Converts unsigned integers to and from big-endian bytes by shifting, so the result depends on
 * neither the host's byte order nor alignment. Readers and writers return the remaining span,
 * which lets calls be chained field by field, while the appenders grow a vector and have no
 * short-buffer case.
 */
#include "byte_order.hpp"

namespace velto::util {

namespace {

template <typename T>
ReadResult<T> readBigEndian(std::span<const uint8_t> in)
{
    // A short input yields an empty rest as well, so later reads in a chain fail too.
    if (in.size() < sizeof(T)) {
        return ReadResult<T>{false, 0, {}};
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); i++) {
        // For the bytes 0x12 0x34 read as 16 bits, the value becomes 0x12 and then 0x1234.
        value = static_cast<T>((value << 8) | in[i]);
    }
    return ReadResult<T>{true, value, in.subspan(sizeof(T))};
}

template <typename T>
std::span<uint8_t> writeBigEndian(T value, std::span<uint8_t> out)
{
    // An exact fit also ends in an empty span, so the size of the returned span alone does not
    // tell the two cases apart.
    if (out.size() < sizeof(T)) {
        return {};
    }
    for (std::size_t i = 0; i < sizeof(T); i++) {
        // For the 16-bit value 0x1234 the shifts are 8 and 0, giving 0x12 and then 0x34.
        out[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    }
    return out.subspan(sizeof(T));
}

} // namespace

ReadResult<uint8_t> readUint8(std::span<const uint8_t> in) { return readBigEndian<uint8_t>(in); }
ReadResult<uint16_t> readUint16(std::span<const uint8_t> in) { return readBigEndian<uint16_t>(in); }
ReadResult<uint32_t> readUint32(std::span<const uint8_t> in) { return readBigEndian<uint32_t>(in); }
ReadResult<uint64_t> readUint64(std::span<const uint8_t> in) { return readBigEndian<uint64_t>(in); }

std::span<uint8_t> writeUint8(uint8_t value, std::span<uint8_t> out) { return writeBigEndian(value, out); }
std::span<uint8_t> writeUint16(uint16_t value, std::span<uint8_t> out) { return writeBigEndian(value, out); }
std::span<uint8_t> writeUint32(uint32_t value, std::span<uint8_t> out) { return writeBigEndian(value, out); }

void appendUint8(uint8_t value, std::vector<uint8_t>& out) { out.push_back(value); }

void appendUint16(uint16_t value, std::vector<uint8_t>& out)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void appendUint32(uint32_t value, std::vector<uint8_t>& out)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace velto::util
