#pragma once
// Big-endian readers, writers and appenders over byte spans and vectors.

#include <cstdint>
#include <span>
#include <vector>

namespace velto::util {

template <typename T>
struct ReadResult {
    bool ok = false;
    T value = 0;
    std::span<const uint8_t> rest;
};

ReadResult<uint8_t> readUint8(std::span<const uint8_t> in);
ReadResult<uint16_t> readUint16(std::span<const uint8_t> in);
ReadResult<uint32_t> readUint32(std::span<const uint8_t> in);
ReadResult<uint64_t> readUint64(std::span<const uint8_t> in);

// Writers return the output after the written bytes, or an empty span (nothing
// written) when the output is too short.
std::span<uint8_t> writeUint8(uint8_t value, std::span<uint8_t> out);
std::span<uint8_t> writeUint16(uint16_t value, std::span<uint8_t> out);
std::span<uint8_t> writeUint32(uint32_t value, std::span<uint8_t> out);

void appendUint8(uint8_t value, std::vector<uint8_t>& out);
void appendUint16(uint16_t value, std::vector<uint8_t>& out);
void appendUint32(uint32_t value, std::vector<uint8_t>& out);

} // namespace velto::util
