/*
 * Translates between CoAP messages and their bytes, without allocating and without state of its
 * own. Encoders that return a position take the next free byte and the end of the buffer, and give
 * null on failure and for a null position, so a chain of calls needs one check at its end. A
 * decoded message points into the packet for its options and payload, so the packet must outlive
 * it. The message decoder and the option iterator read entries through the same helper and so
 * agree on what an option is.
 */
#include "velto_coap_codec.h"

#include <cstring>

namespace {

// The iterator stores the number in 16 bits, so a larger one must be stopped before that cast.
constexpr uint32_t kMaxOptionNumber = 0xFFFF;

// Reads one option entry at `position`. On success returns the position after
// the value and fills the running number and the value range; null at nibble
// 15, a missing extension byte, a value past `end` or a number above 65535.
const uint8_t* readOptionEntry(const uint8_t* position, const uint8_t* end, uint32_t* number,
                               const uint8_t** valueBegin, const uint8_t** valueEnd)
{
    if (position == nullptr || position >= end) {
        return nullptr;
    }
    // The high nibble is the delta and the low one the length, and the delta's extension bytes
    // come first. The bytes D2 05 mean delta 13 + 5 = 18 and a value of 2 bytes that follows.
    const uint8_t first = *position++;
    uint32_t delta = 0;
    uint32_t length = 0;
    position = velto_coap_decode_extended(first >> 4, position, end, &delta);
    if (position == nullptr) {
        return nullptr;
    }
    position = velto_coap_decode_extended(first & 0x0F, position, end, &length);
    if (position == nullptr) {
        return nullptr;
    }
    // The length is compared with the bytes left; adding it to the pointer first could lead
    // outside the buffer.
    if (length > static_cast<size_t>(end - position)) {
        return nullptr;
    }
    // The running number is changed only after this last check, so a refused entry leaves it as it
    // was.
    if (*number + delta > kMaxOptionNumber) {
        return nullptr;
    }
    *number += delta;
    *valueBegin = position;
    *valueEnd = position + length;
    return position + length;
}

} // namespace

// The texts are literals, so the caller frees nothing, and an unknown code still gets one.
const char* velto_coap_error_to_string(int error)
{
    switch (error) {
    case VELTO_COAP_ERROR_OK:
        return "VELTO_COAP_ERROR_OK";
    case VELTO_COAP_ERROR_OUT_OF_MEMORY:
        return "VELTO_COAP_ERROR_OUT_OF_MEMORY";
    case VELTO_COAP_ERROR_NO_CONNECTION:
        return "VELTO_COAP_ERROR_NO_CONNECTION";
    case VELTO_COAP_ERROR_INVALID_PARAMETER:
        return "VELTO_COAP_ERROR_INVALID_PARAMETER";
    default:
        return "Unknown velto_coap_error error code";
    }
}

uint8_t* velto_coap_encode_header(const struct velto_coap_header* header, uint8_t* out,
                                  const uint8_t* end)
{
    if (out == nullptr || header == nullptr || header->tokenLength > VELTO_COAP_MAX_TOKEN_LENGTH) {
        return nullptr;
    }
    const size_t needed = 4u + header->tokenLength;
    // The order is tested first: a negative difference would become a huge size and pass.
    if (end < out || static_cast<size_t>(end - out) < needed) {
        return nullptr;
    }
    // The 4 is protocol version 1 as seen in the upper nibble. Type 2 with a token of 8 bytes
    // gives (2 | 4) << 4 | 8 = 0x68.
    out[0] = static_cast<uint8_t>((((header->type & 3) | 4) << 4) | (header->tokenLength & 0x0F));
    out[1] = header->code;
    // The message ID goes high byte first, as velto_coap_decode_message reads it.
    out[2] = static_cast<uint8_t>(header->messageId >> 8);
    out[3] = static_cast<uint8_t>(header->messageId & 0xFF);
    if (header->tokenLength > 0) {
        memcpy(out + 4, header->token, header->tokenLength);
    }
    return out + needed;
}

// Splits a delta or a length into a nibble and up to two extension bytes. 12 is nibble 12 alone,
// 13 is nibble 13 with byte 0, 268 is nibble 13 with byte 255, and 300 is nibble 14 with 300 - 269
// = 31 as 00 1F. The returned position is behind the extension; on failure the nibble is not
// written.
uint8_t* velto_coap_encode_extended(uint32_t number, uint8_t* out, const uint8_t* end,
                                    uint8_t* nibbleOut)
{
    if (out == nullptr || end < out) {
        return nullptr;
    }
    const size_t room = static_cast<size_t>(end - out);
    if (number <= 12) {
        *nibbleOut = static_cast<uint8_t>(number);
        return out;
    }
    if (number <= 268) {
        if (room < 1) {
            return nullptr;
        }
        *nibbleOut = 13;
        out[0] = static_cast<uint8_t>(number - 13);
        return out + 1;
    }
    if (number <= VELTO_COAP_MAX_OPTION_LENGTH) {
        if (room < 2) {
            return nullptr;
        }
        const uint32_t extended = number - 269;
        *nibbleOut = 14;
        out[0] = static_cast<uint8_t>(extended >> 8);
        out[1] = static_cast<uint8_t>(extended & 0xFF);
        return out + 2;
    }
    return nullptr;
}

// The reverse of velto_coap_encode_extended. Nibble 15 stands for no number and gives null, which
// is also how the payload marker 0xFF ends a run of options. The largest result is 269 + 65535 =
// 65804, so adding it to an option number cannot overflow 32 bits.
const uint8_t* velto_coap_decode_extended(uint8_t nibble, const uint8_t* in, const uint8_t* end,
                                          uint32_t* numberOut)
{
    if (in == nullptr) {
        return nullptr;
    }
    if (nibble <= 12) {
        *numberOut = nibble;
        return in;
    }
    if (nibble == 13) {
        if (end - in < 1) {
            return nullptr;
        }
        *numberOut = 13u + in[0];
        return in + 1;
    }
    if (nibble == 14) {
        if (end - in < 2) {
            return nullptr;
        }
        *numberOut = 269u + (static_cast<uint32_t>(in[0]) << 8) + in[1];
        return in + 2;
    }
    return nullptr;
}

uint8_t* velto_coap_encode_option(uint16_t delta, const void* value, size_t length, uint8_t* out,
                                  const uint8_t* end)
{
    if (out == nullptr || end < out || length > VELTO_COAP_MAX_OPTION_LENGTH ||
        (value == nullptr && length > 0)) {
        return nullptr;
    }
    // The first byte holds both nibbles, so the extensions are written after it.
    if (out >= end) {
        return nullptr;
    }
    uint8_t* position = out + 1;
    uint8_t deltaNibble = 0;
    uint8_t lengthNibble = 0;
    // The delta's extension must stand before the length's. If it fails, its null passes through
    // the second call and is caught by the check below.
    position = velto_coap_encode_extended(delta, position, end, &deltaNibble);
    position = velto_coap_encode_extended(static_cast<uint32_t>(length), position, end, &lengthNibble);
    if (position == nullptr || static_cast<size_t>(end - position) < length) {
        return nullptr;
    }
    // Written last, once both nibbles are known: delta 11 with length 4 gives 0xB4. After a
    // failure this byte is unchanged, though extension bytes behind it may have been written.
    out[0] = static_cast<uint8_t>(deltaNibble << 4 | lengthNibble);
    if (length > 0) {
        memcpy(position, value, length);
    }
    return position + length;
}

bool velto_coap_encode_uint(uint8_t* buffer, size_t capacity, uint32_t value, size_t* outLength)
{
    // The shortest form is used, and zero takes no bytes: 60 is one byte, 0x1234 is the two bytes
    // 12 34.
    const size_t count = value == 0 ? 0 : value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFF ? 3 : 4;
    if (count > capacity || (buffer == nullptr && count > 0)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        buffer[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    }
    *outLength = count;
    return true;
}

uint8_t* velto_coap_encode_uint_option(uint16_t delta, uint32_t value, uint8_t* out,
                                       const uint8_t* end)
{
    uint8_t bytes[4];
    size_t length = 0;
    // The result needs no check, as four bytes hold every 32-bit value.
    velto_coap_encode_uint(bytes, sizeof(bytes), value, &length);
    return velto_coap_encode_option(delta, bytes, length, out, end);
}

uint8_t* velto_coap_encode_payload(const void* payload, size_t length, uint8_t* out,
                                   const uint8_t* end)
{
    if (out == nullptr) {
        return nullptr;
    }
    // Without data no marker is written either, because a marker with nothing behind it makes a
    // message malformed; velto_coap_decode_message refuses one.
    if (length == 0 || payload == nullptr) {
        return out;
    }
    if (end < out || static_cast<size_t>(end - out) < length + 1) {
        return nullptr;
    }
    out[0] = VELTO_COAP_PAYLOAD_MARKER;
    memcpy(out + 1, payload, length);
    return out + 1 + length;
}

// Reads high byte first, and an empty range is 0, matching velto_coap_encode_uint. Leading zeros
// count towards maxBytes: 00 00 05 is refused when 2 are allowed. On failure valueOut is left
// alone.
bool velto_coap_read_uint(const uint8_t* begin, const uint8_t* end, size_t maxBytes,
                          uint32_t* valueOut)
{
    if (end < begin) {
        return false;
    }
    const size_t count = static_cast<size_t>(end - begin);
    if (count > maxBytes || count > sizeof(uint32_t)) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = value << 8 | begin[i];
    }
    *valueOut = value;
    return true;
}

// Fields are filled in as the bytes are read, so after false the message may be half filled and
// must not be used.
bool velto_coap_decode_message(const uint8_t* data, size_t length, struct velto_coap_message* message)
{
    // Options that do not occur keep their has-flags false, and an absent payload stays null with
    // length 0.
    memset(message, 0, sizeof(*message));
    if (data == nullptr || length < 4) {
        return false;
    }
    message->type = static_cast<uint8_t>((data[0] >> 4) & 3);
    message->code = data[1];
    message->messageId = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const uint8_t tokenLength = data[0] & 0x0F;
    // The version bits must be 01. The length is checked here, before the token is copied and the
    // options are located behind it.
    if ((data[0] >> 6) != 1 || tokenLength > VELTO_COAP_MAX_TOKEN_LENGTH ||
        length < 4u + tokenLength) {
        return false;
    }
    message->tokenLength = tokenLength;
    memcpy(message->token, data + 4, tokenLength);

    const uint8_t* const end = data + length;
    const uint8_t* const optionsBegin = data + 4 + tokenLength;
    if (optionsBegin == end) {
        return true;
    }

    const uint8_t* position = optionsBegin;
    uint32_t number = 0;
    // Runs to the end of the packet or to the first byte that starts no valid option. That is the
    // payload marker in a sound message; a broken option stops it just the same, and the two are
    // told apart after the loop.
    while (position < end) {
        const uint8_t* valueBegin = nullptr;
        const uint8_t* valueEnd = nullptr;
        const uint8_t* next = readOptionEntry(position, end, &number, &valueBegin, &valueEnd);
        if (next == nullptr) {
            break;
        }
        uint32_t value = 0;
        switch (number) {
        case VELTO_COAP_OPTION_OBSERVE:
            // A value too long for an option known here fails the whole message, whereas unknown
            // options are passed over and can still be found with the iterator.
            if (!velto_coap_read_uint(valueBegin, valueEnd, 3, &value)) {
                return false;
            }
            message->hasObserve = true;
            message->observe = value;
            break;
        case VELTO_COAP_OPTION_CONTENT_FORMAT:
            if (!velto_coap_read_uint(valueBegin, valueEnd, 2, &value)) {
                return false;
            }
            message->hasContentFormat = true;
            message->contentFormat = static_cast<uint16_t>(value);
            break;
        case VELTO_COAP_OPTION_BLOCK2:
            if (!velto_coap_read_uint(valueBegin, valueEnd, 3, &value)) {
                return false;
            }
            // A repeat is noted rather than failed, so that the message still decodes and
            // velto_coap_client_refuse_malformed can owe a reset for it. The last value is the one
            // kept.
            message->repeatedBlock = message->repeatedBlock || message->hasBlock2;
            message->hasBlock2 = true;
            message->block2 = value;
            break;
        case VELTO_COAP_OPTION_BLOCK1:
            if (!velto_coap_read_uint(valueBegin, valueEnd, 3, &value)) {
                return false;
            }
            message->repeatedBlock = message->repeatedBlock || message->hasBlock1;
            message->hasBlock1 = true;
            message->block1 = value;
            break;
        default:
            break;
        }
        position = next;
    }

    // The range ends before the marker. With no options it stays null, which the iterator accepts
    // as an empty one.
    if (position != optionsBegin) {
        message->options = optionsBegin;
        message->optionsLength = static_cast<size_t>(position - optionsBegin);
    }
    if (position == end) {
        return true;
    }
    // Whatever stopped the loop has to be the marker with at least one byte of payload behind it.
    if (*position != VELTO_COAP_PAYLOAD_MARKER || end - position < 2) {
        return false;
    }
    message->payload = position + 1;
    message->payloadLength = static_cast<size_t>(end - position - 1);
    return true;
}

void velto_coap_option_iterator_init(struct velto_coap_option_iterator* iterator,
                                     const uint8_t* optionsBegin, const uint8_t* optionsEnd)
{
    iterator->position = optionsBegin;
    iterator->end = optionsEnd;
    // The first delta counts from 0.
    iterator->option = 0;
    iterator->valueBegin = nullptr;
    iterator->valueEnd = nullptr;
}

struct velto_coap_option_iterator* velto_coap_option_iterator_next(
    struct velto_coap_option_iterator* iterator)
{
    uint32_t number = iterator->option;
    const uint8_t* valueBegin = nullptr;
    const uint8_t* valueEnd = nullptr;
    const uint8_t* next = readOptionEntry(iterator->position, iterator->end, &number, &valueBegin,
                                          &valueEnd);
    // At the end or at a broken entry the iterator is not moved, so further calls return null
    // again and its fields still describe the last good option.
    if (next == nullptr) {
        return nullptr;
    }
    iterator->option = static_cast<uint16_t>(number);
    iterator->valueBegin = valueBegin;
    iterator->valueEnd = valueEnd;
    iterator->position = next;
    return iterator;
}

// The search begins behind the current option, so calling it again finds the next one of the same
// number, such as each path segment in turn. Options passed over are not revisited: ask for
// numbers in rising order, or init the iterator again.
struct velto_coap_option_iterator* velto_coap_option_iterator_find(
    uint16_t number, struct velto_coap_option_iterator* iterator)
{
    do {
        if (velto_coap_option_iterator_next(iterator) == nullptr) {
            return nullptr;
        }
    } while (iterator->option != number);
    return iterator;
}

// 0x2D, for example, is block 2, more to follow, szx 5.
struct velto_coap_block velto_coap_block_decode(uint32_t value)
{
    struct velto_coap_block block;
    block.num = value >> 4;
    block.more = (value & 0x08) != 0;
    block.szx = static_cast<uint8_t>(value & 0x07);
    return block;
}

// num is not checked: from 2^20 on, the value no longer fits the three bytes that
// velto_coap_decode_message accepts for a block option.
uint32_t velto_coap_block_encode(uint32_t num, bool more, uint32_t szx)
{
    return num << 4 | (more ? 0x08u : 0u) | (szx & 0x07);
}

uint32_t velto_coap_block_size(uint32_t szx)
{
    // Szx 0 gives 16 bytes, 5 gives 512 and 6 gives 1024.
    return 16u << (szx & 7);
}

uint64_t velto_coap_block_offset(uint32_t num, uint32_t szx)
{
    // Widened before multiplying, since a decoded num can have 28 bits and its product with 1024
    // would not fit in 32.
    return static_cast<uint64_t>(num) * velto_coap_block_size(szx);
}

uint8_t velto_coap_code_from_decimal(uint16_t decimal)
{
    // The reverse of velto_coap_client_response_get_code: 205 gives (2 << 5) + 5 = 69. The last
    // two digits must be at most 31, or they spill into the class.
    return static_cast<uint8_t>(((decimal / 100) << 5) + (decimal % 100));
}
