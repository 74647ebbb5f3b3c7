/*
 * Forwards to the shared C codec, adding spans, vectors and the growth of the output.
 */
#include "varint.hpp"

#include <common/velto_common_varint.h>

namespace velto::streaming {

bool Varint::decode(std::span<const uint8_t> buffer, uint64_t& value, uint8_t& length)
{
    value = 0;
    length = 0;
    return velto_common_varint_decode(buffer.data(), buffer.size(), &value, &length);
}

std::size_t Varint::encodedLength(uint64_t value)
{
    return velto_common_varint_size(value);
}

void Varint::encode(std::vector<uint8_t>& out, uint64_t value)
{
    // The old size is kept as an offset because resize may move the storage; the write pointer is
    // taken only afterwards.
    std::size_t start = out.size();
    out.resize(start + velto_common_varint_size(value));
    velto_common_varint_encode(out.data() + start, value);
}

} // namespace velto::streaming
