#pragma once
// Stream records as a client sends them, for tests of what the device keeps
// and answers: the record of a packet for a stream id, and SYN bodies that
// the stream engine does not take.

#include <core/vc_varint.h>

#include <cstdint>
#include <vector>

namespace velto_test {

// The 0x05 byte and the stream id in front of a stream packet.
inline std::vector<uint8_t> streamRecord(uint64_t id, const std::vector<uint8_t>& packet)
{
    uint8_t head[16] = {0x05};
    uint8_t* p = vc_varint_encode(head + 1, id);
    std::vector<uint8_t> record(head, p);
    record.insert(record.end(), packet.begin(), packet.end());
    return record;
}

// A SYN that the engine drops, with the engine's error line for it (empty
// when it drops it silently).
struct UnusableSyn {
    const char* name;
    std::vector<uint8_t> packet;
    const char* engineLine;
};

inline const std::vector<UnusableSyn>& unusableSyns()
{
    static const std::vector<UnusableSyn> syns = {
        {"shorter than a header", {0x80, 0, 0}, ""},
        {"no extension", {0x80, 0, 0, 0, 1}, "invalid syn packet"},
        {"a two-byte Syn value", {0x80, 0, 0, 0, 1, 0x10, 0x06, 0, 2, 0, 0}, "invalid syn packet"},
        {"sizes and port but no Syn",
         {0x80, 0, 0, 0, 1, 0x10, 0x00, 0, 4, 1, 0, 1, 0, 0x10, 0x03, 0, 4, 0, 0, 0, 7},
         "invalid syn packet"},
        {"an extension past the end", {0x80, 0, 0, 0, 1, 0x10, 0x06, 0, 8, 0, 0, 0, 0}, "malformed extension list"},
    };
    return syns;
}

}  // namespace velto_test
