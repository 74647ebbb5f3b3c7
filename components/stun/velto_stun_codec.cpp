/*
 * Builds the fixed-size Binding Request and parses Binding Success Responses, in network byte
 * order. Encoding checks the buffer size once and then writes straight through; decoding moves a
 * bounds-checked cursor over the header and the attributes and passes each address value to
 * velto_stun_read_address. Success means only that the message was well formed, so the caller has
 * to check which endpoints were filled in.
 */
#include "velto_stun_codec.h"

#include <cstring>

namespace {

enum : uint16_t {
    BINDING_REQUEST = 0x0001,
    BINDING_SUCCESS_RESPONSE = 0x0101,
    ATTR_CHANGE_REQUEST = 0x0003,
    ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    ATTR_XOR_MAPPED_ADDRESS_OLD = 0x8020,
    ATTR_RESPONSE_ORIGIN = 0x802B,
    ATTR_OTHER_ADDRESS = 0x802C,
};

enum : uint8_t {
    FAMILY_IPV4 = 0x01,
    FAMILY_IPV6 = 0x02,
};

// Bits of one 32-bit value; asking for both changes gives 0x06.
enum : uint32_t {
    CHANGE_IP_FLAG = 0x04,
    CHANGE_PORT_FLAG = 0x02,
};

// A bounds-checked position in [pos, end): every step that would pass the end
// yields a null cursor, and every step on a null cursor stays null, so a chain
// of reads needs one check at its end.
struct Cursor {
    const uint8_t* pos;
    const uint8_t* end;
};

// High byte first: 0x00 0x08 reads as 8. On failure the output is left untouched, so callers set
// it to a start value.
Cursor readU16(Cursor c, uint16_t* out)
{
    if (c.pos == nullptr || c.end - c.pos < 2) {
        return Cursor{nullptr, c.end};
    }
    *out = static_cast<uint16_t>(c.pos[0] << 8 | c.pos[1]);
    return Cursor{c.pos + 2, c.end};
}

// The output is written even when a read fails, so it means nothing until the returned cursor is
// checked.
Cursor readU32(Cursor c, uint32_t* out)
{
    uint16_t hi = 0;
    uint16_t lo = 0;
    c = readU16(readU16(c, &hi), &lo);
    *out = static_cast<uint32_t>(hi) << 16 | lo;
    return c;
}

// Compares n with the bytes left before moving, so no pointer beyond the end is formed. Skipping
// exactly what is left is allowed.
Cursor skip(Cursor c, size_t n)
{
    if (c.pos == nullptr || static_cast<size_t>(c.end - c.pos) < n) {
        return Cursor{nullptr, c.end};
    }
    return Cursor{c.pos + n, c.end};
}

// Checks no bounds; the caller must have made sure of the room. Returning the next position lets
// writes be chained.
uint8_t* writeU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t* writeU32(uint8_t* p, uint32_t v)
{
    return writeU16(writeU16(p, static_cast<uint16_t>(v >> 16)), static_cast<uint16_t>(v));
}

} // namespace

uint16_t velto_stun_encode_request(uint8_t* buffer, uint16_t bufferSize, const struct velto_stun_test* test)
{
    if (buffer == nullptr || bufferSize < VELTO_STUN_REQUEST_SIZE) {
        return 0;
    }
    uint32_t flags = 0;
    if (test->changeIp) {
        flags |= CHANGE_IP_FLAG;
    }
    if (test->changePort) {
        flags |= CHANGE_PORT_FLAG;
    }
    uint8_t* p = writeU16(buffer, BINDING_REQUEST);
    // The length field leaves out the header: 28 - 20 = 8, a 4-byte attribute header and 4 bytes
    // of flags.
    p = writeU16(p, VELTO_STUN_REQUEST_SIZE - VELTO_STUN_HEADER_SIZE);
    p = writeU32(p, VELTO_STUN_MAGIC_COOKIE);
    memcpy(p, test->transactionId, VELTO_STUN_TRANSACTION_ID_SIZE);
    p += VELTO_STUN_TRANSACTION_ID_SIZE;
    // Sent even when no change is wanted, with flags of 0, so the request size is the same for
    // each test.
    p = writeU16(p, ATTR_CHANGE_REQUEST);
    p = writeU16(p, 4);
    writeU32(p, flags);
    return VELTO_STUN_REQUEST_SIZE;
}

const uint8_t* velto_stun_read_address(const uint8_t* value, const uint8_t* end, struct velto_stun_endpoint* endpoint,
                                       bool xorWithCookie)
{
    if (value == nullptr || end < value) {
        return nullptr;
    }
    size_t length = static_cast<size_t>(end - value);
    if (length < 4) {
        return nullptr;
    }
    uint8_t family = value[1];
    // 4 bytes of prefix and 16 of address. Nothing is stored, so a zeroed endpoint keeps port 0
    // and the analysis sees it as missing.
    if (family == FAMILY_IPV6 && length == 20) {
        return end;
    }
    // An IPv4 value is exactly 8 bytes: one unused here, the family, two of port and four of
    // address.
    if (family != FAMILY_IPV4 || length != 8) {
        return nullptr;
    }
    uint16_t port = static_cast<uint16_t>(value[2] << 8 | value[3]);
    uint8_t address[4];
    memcpy(address, value + 4, 4);
    if (xorWithCookie) {
        static const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        // The port is masked with the cookie's upper half: 0xBD52 ^ 0x2112 = 0x9C40, port 40000.
        // Each address byte takes the cookie byte in the same place, so 0xE1 becomes 0xC0, or 192.
        port ^= static_cast<uint16_t>(VELTO_STUN_MAGIC_COOKIE >> 16);
        for (int i = 0; i < 4; ++i) {
            address[i] ^= cookie[i];
        }
    }
    // Written only after the checks, so a refused value leaves the endpoint unchanged.
    endpoint->type = VELTO_STUN_ENDPOINT_IPV4;
    endpoint->port = port;
    memcpy(endpoint->address, address, 4);
    return end;
}

bool velto_stun_decode_response(struct velto_stun_test* test, const uint8_t* datagram, uint16_t size)
{
    if (datagram == nullptr) {
        return false;
    }
    Cursor c{datagram, datagram + size};
    uint16_t type = 0;
    uint16_t length = 0;
    uint32_t cookie = 0;
    c = readU32(readU16(readU16(c, &type), &length), &cookie);
    // These reads cover just 8 bytes; the size check below makes sure of the full header.
    if (c.pos == nullptr || type != BINDING_SUCCESS_RESPONSE) {
        return false;
    }
    // Attributes are padded to 4 bytes, so a length that is not a multiple of 4
    // cannot describe a well-formed message.
    if (size < VELTO_STUN_HEADER_SIZE + length || length % 4 != 0) {
        return false;
    }
    if (cookie != VELTO_STUN_MAGIC_COOKIE) {
        return false;
    }
    // Only the bytes the message length covers are attributes; anything after
    // them in the datagram is not part of the message.
    Cursor attrs{datagram + VELTO_STUN_HEADER_SIZE, datagram + VELTO_STUN_HEADER_SIZE + length};
    while (attrs.end - attrs.pos >= 4) {
        uint16_t attrType = 0;
        uint16_t attrLength = 0;
        attrs = readU16(readU16(attrs, &attrType), &attrLength);
        const uint8_t* value = attrs.pos;
        // Stops at the value's own end, before the padding. A length of 5 gives a 5-byte value,
        // followed by 3 bytes of padding skipped at the end of the loop.
        Cursor after = skip(attrs, attrLength);
        if (after.pos == nullptr) {
            return false;
        }
        const uint8_t* valueEnd = after.pos;
        switch (attrType) {
        // Both codes fill the same endpoint, so the later one in the message wins.
        case ATTR_XOR_MAPPED_ADDRESS:
        case ATTR_XOR_MAPPED_ADDRESS_OLD:
            if (velto_stun_read_address(value, valueEnd, &test->mapped, true) == nullptr) {
                return false;
            }
            break;
        case ATTR_RESPONSE_ORIGIN:
            if (velto_stun_read_address(value, valueEnd, &test->responseOrigin, false) == nullptr) {
                return false;
            }
            break;
        case ATTR_OTHER_ADDRESS:
            if (velto_stun_read_address(value, valueEnd, &test->otherAddress, false) == nullptr) {
                return false;
            }
            break;
        // Unknown attributes are stepped over and do not spoil the message.
        default: break;
        }
        // With the length a multiple of 4 the padding always fits.
        attrs = skip(after, (4 - attrLength % 4) % 4);
        if (attrs.pos == nullptr) {
            return false;
        }
    }
    // Also reached when no address attribute was present.
    return true;
}
