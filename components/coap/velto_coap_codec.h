#pragma once
// CoAP message codec (RFC 7252 with Observe and Block1/Block2). Stateless and
// allocation free: encoders write into the caller's buffer up to an end pointer
// and return the position after what they wrote, or null when it does not fit;
// every encoder returns null when handed a null position, so a chain of calls
// needs one check at its end. The decoder fills a record with pointers into the
// caller's datagram. Shared by the client engine and the device's CoAP server,
// so this header depends on nothing but the C++ standard headers. Both engines
// and their users take message codes from its table.

#include <cstddef>
#include <cstdint>

enum velto_coap_error : int {
    VELTO_COAP_ERROR_OK = 0,
    VELTO_COAP_ERROR_OUT_OF_MEMORY = 1,
    VELTO_COAP_ERROR_NO_CONNECTION = 2,
    VELTO_COAP_ERROR_INVALID_PARAMETER = 3,
};

enum velto_coap_type : uint8_t {
    VELTO_COAP_TYPE_CONFIRMABLE = 0,
    VELTO_COAP_TYPE_NON_CONFIRMABLE = 1,
    VELTO_COAP_TYPE_ACKNOWLEDGMENT = 2,
    VELTO_COAP_TYPE_RESET = 3,
};

// Message codes as the code byte carries them, class << 5 | detail, and beside
// each the c.dd form the registries write and the section that defines it.
// The decimal form of applications is c * 100 + dd (velto_coap_code_from_decimal).
enum velto_coap_code : uint8_t {
    VELTO_COAP_CODE_EMPTY = 0x00,  // 0.00, RFC 7252 section 4.1

    // Method Codes, RFC 7252 section 12.1.1.
    VELTO_COAP_CODE_GET = 0x01,     // 0.01, RFC 7252 section 5.8.1
    VELTO_COAP_CODE_POST = 0x02,    // 0.02, RFC 7252 section 5.8.2
    VELTO_COAP_CODE_PUT = 0x03,     // 0.03, RFC 7252 section 5.8.3
    VELTO_COAP_CODE_DELETE = 0x04,  // 0.04, RFC 7252 section 5.8.4

    // Response Codes, RFC 7252 section 12.1.2, and the two that block-wise
    // transfer adds (RFC 7959 section 2.9).
    VELTO_COAP_CODE_CREATED = 0x41,                     // 2.01, RFC 7252 section 5.9.1.1
    VELTO_COAP_CODE_DELETED = 0x42,                     // 2.02, RFC 7252 section 5.9.1.2
    VELTO_COAP_CODE_VALID = 0x43,                       // 2.03, RFC 7252 section 5.9.1.3
    VELTO_COAP_CODE_CHANGED = 0x44,                     // 2.04, RFC 7252 section 5.9.1.4
    VELTO_COAP_CODE_CONTENT = 0x45,                     // 2.05, RFC 7252 section 5.9.1.5
    VELTO_COAP_CODE_CONTINUE = 0x5F,                    // 2.31, RFC 7959 section 2.9.1
    VELTO_COAP_CODE_BAD_REQUEST = 0x80,                 // 4.00, RFC 7252 section 5.9.2.1
    VELTO_COAP_CODE_UNAUTHORIZED = 0x81,                // 4.01, RFC 7252 section 5.9.2.2
    VELTO_COAP_CODE_BAD_OPTION = 0x82,                  // 4.02, RFC 7252 section 5.9.2.3
    VELTO_COAP_CODE_FORBIDDEN = 0x83,                   // 4.03, RFC 7252 section 5.9.2.4
    VELTO_COAP_CODE_NOT_FOUND = 0x84,                   // 4.04, RFC 7252 section 5.9.2.5
    VELTO_COAP_CODE_METHOD_NOT_ALLOWED = 0x85,          // 4.05, RFC 7252 section 5.9.2.6
    VELTO_COAP_CODE_NOT_ACCEPTABLE = 0x86,              // 4.06, RFC 7252 section 5.9.2.7
    VELTO_COAP_CODE_REQUEST_ENTITY_INCOMPLETE = 0x88,   // 4.08, RFC 7959 section 2.9.2
    VELTO_COAP_CODE_PRECONDITION_FAILED = 0x8C,         // 4.12, RFC 7252 section 5.9.2.8
    // Also asks a Block1 upload for smaller blocks (RFC 7959 section 2.9.3).
    VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE = 0x8D,    // 4.13, RFC 7252 section 5.9.2.9
    VELTO_COAP_CODE_UNSUPPORTED_CONTENT_FORMAT = 0x8F,  // 4.15, RFC 7252 section 5.9.2.10
    VELTO_COAP_CODE_INTERNAL_SERVER_ERROR = 0xA0,       // 5.00, RFC 7252 section 5.9.3.1
    VELTO_COAP_CODE_NOT_IMPLEMENTED = 0xA1,             // 5.01, RFC 7252 section 5.9.3.2
    VELTO_COAP_CODE_BAD_GATEWAY = 0xA2,                 // 5.02, RFC 7252 section 5.9.3.3
    VELTO_COAP_CODE_SERVICE_UNAVAILABLE = 0xA3,         // 5.03, RFC 7252 section 5.9.3.4
    VELTO_COAP_CODE_GATEWAY_TIMEOUT = 0xA4,             // 5.04, RFC 7252 section 5.9.3.5
    VELTO_COAP_CODE_PROXYING_NOT_SUPPORTED = 0xA5,      // 5.05, RFC 7252 section 5.9.3.6
};

enum velto_coap_option_number : uint16_t {
    VELTO_COAP_OPTION_OBSERVE = 6,
    VELTO_COAP_OPTION_URI_PATH = 11,
    VELTO_COAP_OPTION_CONTENT_FORMAT = 12,
    VELTO_COAP_OPTION_BLOCK2 = 23,
    VELTO_COAP_OPTION_BLOCK1 = 27,
};

enum {
    VELTO_COAP_MAX_TOKEN_LENGTH = 8,
    VELTO_COAP_PAYLOAD_MARKER = 0xFF,
    // 65535 + 269: the largest number the two-byte extension can carry.
    VELTO_COAP_MAX_OPTION_LENGTH = 65804,
};

// Encoder input: the fixed header and the token.
struct velto_coap_header {
    uint8_t type;  // velto_coap_type
    uint8_t code;  // velto_coap_code: class << 5 | detail
    uint16_t messageId;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;
};

// Decoder output. Zeroed by the decoder before it starts; points into the
// decoded datagram, of which only the token is copied.
struct velto_coap_message {
    uint8_t type;
    int code;
    uint16_t messageId;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;

    const uint8_t* options;  // null when the datagram ends after the token
    size_t optionsLength;
    const uint8_t* payload;  // null when there is no payload
    size_t payloadLength;

    bool hasContentFormat;
    uint16_t contentFormat;
    bool hasBlock1;
    uint32_t block1;
    bool hasBlock2;
    uint32_t block2;
    bool hasObserve;
    uint32_t observe;
    // Block1 or Block2 occurred more than once.
    bool repeatedBlock;
};

// Walks an options area; `option` is the running option number.
struct velto_coap_option_iterator {
    const uint8_t* position;
    const uint8_t* end;
    uint16_t option;
    const uint8_t* valueBegin;
    const uint8_t* valueEnd;
};

// "VELTO_COAP_ERROR_OK" and so on; "Unknown velto_coap_error error code" otherwise.
const char* velto_coap_error_to_string(int error);

// 4 header bytes and the token. Null when it does not fit or the token is
// longer than 8 bytes.
uint8_t* velto_coap_encode_header(const struct velto_coap_header* header, uint8_t* out,
                                  const uint8_t* end);

// One option with an opaque or text value; delta is the distance to the
// previous option's number. Null when length exceeds 65804 or it does not fit.
uint8_t* velto_coap_encode_option(uint16_t delta, const void* value, size_t length, uint8_t* out,
                                  const uint8_t* end);

// One option whose value is an unsigned integer in the fewest bytes (0 to 4).
uint8_t* velto_coap_encode_uint_option(uint16_t delta, uint32_t value, uint8_t* out,
                                       const uint8_t* end);

// 0xFF and the payload; nothing (and `out` unchanged) for an empty payload.
uint8_t* velto_coap_encode_payload(const void* payload, size_t length, uint8_t* out,
                                   const uint8_t* end);

// Big-endian value in the fewest bytes (none for 0); false when more than
// capacity bytes are needed.
bool velto_coap_encode_uint(uint8_t* buffer, size_t capacity, uint32_t value, size_t* outLength);

// The nibble-plus-extension form of one option delta or length. Encoding writes
// the extension bytes and reports the nibble; decoding reads them. Both return
// the position after the extension bytes, or null (number above 65804, bytes
// missing or not fitting, nibble 15).
uint8_t* velto_coap_encode_extended(uint32_t number, uint8_t* out, const uint8_t* end,
                                    uint8_t* nibbleOut);
const uint8_t* velto_coap_decode_extended(uint8_t nibble, const uint8_t* in, const uint8_t* end,
                                          uint32_t* numberOut);

// True when the datagram is a well-formed CoAP message. Reads Observe,
// Content-Format, Block1 and Block2 and skips every other option. On false the
// record is partly filled and must not be used.
bool velto_coap_decode_message(const uint8_t* data, size_t length, struct velto_coap_message* message);

void velto_coap_option_iterator_init(struct velto_coap_option_iterator* iterator,
                                     const uint8_t* optionsBegin, const uint8_t* optionsEnd);
// Advances to the next option; null at the end of the options or at a malformed entry.
struct velto_coap_option_iterator* velto_coap_option_iterator_next(
    struct velto_coap_option_iterator* iterator);
// Advances at least once, until the current option has exactly `number`; null
// when the options end first.
struct velto_coap_option_iterator* velto_coap_option_iterator_find(
    uint16_t number, struct velto_coap_option_iterator* iterator);

// Big-endian unsigned value of end - begin bytes; false when that is more than
// maxBytes (at most 4) or negative. Zero bytes read as 0.
bool velto_coap_read_uint(const uint8_t* begin, const uint8_t* end, size_t maxBytes,
                          uint32_t* valueOut);

// A Block1 or Block2 option value, NUM << 4 | M << 3 | SZX, taken apart. A
// block holds 16 << SZX bytes; SZX 7 is reserved and refused by both sides.
struct velto_coap_block {
    uint32_t num;
    bool more;
    uint8_t szx;
};

enum { VELTO_COAP_BLOCK_SZX_RESERVED = 7 };

struct velto_coap_block velto_coap_block_decode(uint32_t value);
// The option value of a block; num must fit the 20 bits of a three-byte option.
uint32_t velto_coap_block_encode(uint32_t num, bool more, uint32_t szx);
uint32_t velto_coap_block_size(uint32_t szx);
uint64_t velto_coap_block_offset(uint32_t num, uint32_t szx);

// 205 -> 0x45, 404 -> 0x84: ((decimal / 100) << 5) + (decimal % 100), unchecked.
uint8_t velto_coap_code_from_decimal(uint16_t decimal);
