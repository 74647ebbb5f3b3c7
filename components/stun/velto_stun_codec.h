#pragma once
// STUN message codec: the Binding Request with CHANGE-REQUEST that the NAT
// analysis sends, and the Binding Success Response it reads (XOR-MAPPED-ADDRESS,
// RESPONSE-ORIGIN, OTHER-ADDRESS). Plain functions over caller-owned buffers:
// no allocation, no state, no logging. Shared by the client library and the
// device runtime, so this header depends on nothing but the C++ standard headers.

#include <cstddef>
#include <cstdint>

enum {
    VELTO_STUN_HEADER_SIZE = 20,
    VELTO_STUN_REQUEST_SIZE = 28,
    VELTO_STUN_TRANSACTION_ID_SIZE = 12,
    VELTO_STUN_MAGIC_COOKIE = 0x2112A442,
};

enum velto_stun_endpoint_type : uint32_t {
    VELTO_STUN_ENDPOINT_IPV4 = 0,
    VELTO_STUN_ENDPOINT_IPV6 = 1,
};

// An address and port; an IPv4 address fills the first 4 bytes. A port of 0
// means the endpoint is missing.
struct velto_stun_endpoint {
    uint32_t type;  // velto_stun_endpoint_type
    uint8_t address[16];
    uint16_t port;
};

enum velto_stun_test_state : uint32_t {
    VELTO_STUN_TEST_NOT_SENT = 0,
    VELTO_STUN_TEST_WAITING = 1,
    VELTO_STUN_TEST_FAILED = 2,
    VELTO_STUN_TEST_ANSWERED = 3,
};

// One binding test of the analysis. The codec reads the change flags and the
// transaction id and writes the three answer endpoints.
struct velto_stun_test {
    uint32_t state;  // velto_stun_test_state
    bool changeIp;
    bool changePort;
    uint32_t secondary;
    struct velto_stun_endpoint destination;
    uint8_t transactionId[VELTO_STUN_TRANSACTION_ID_SIZE];
    uint32_t sendTime;
    uint8_t sendCount;
    uint8_t maxAttempts;
    struct velto_stun_endpoint mapped;
    struct velto_stun_endpoint responseOrigin;
    struct velto_stun_endpoint otherAddress;
};

// Writes the test's Binding Request at the start of the buffer; returns 28,
// or 0 when the buffer is shorter.
uint16_t velto_stun_encode_request(uint8_t* buffer, uint16_t bufferSize, const struct velto_stun_test* test);

// Checks a Binding Success Response and stores the address attributes found
// into the test; false when the datagram is refused (some endpoints may have
// been written by then). The transaction id is the caller's to match.
bool velto_stun_decode_response(struct velto_stun_test* test, const uint8_t* datagram, uint16_t size);

// Reads one address attribute value [value, end) into the endpoint, undoing
// the XOR with the magic cookie when asked; returns the position after the
// value, or null when the value is refused. An IPv6 value of the right length
// is accepted and leaves the endpoint as it was.
const uint8_t* velto_stun_read_address(const uint8_t* value, const uint8_t* end, struct velto_stun_endpoint* endpoint,
                                       bool xorWithCookie);
