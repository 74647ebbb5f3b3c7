#pragma once
// NAT analysis by STUN (RFC 5780 behaviour discovery), as a state machine over
// one record that performs no input or output: the driver asks for the next
// event, sends what it is told on the primary or the secondary socket, arms
// the timer it is told to arm, and hands in every STUN datagram it receives.
// The simple analysis only learns the primary socket's outside endpoint.

#include "velto_stun_codec.h"

#include <common/velto_common_log.h>

#include <cstdint>

enum {
    VELTO_STUN_TEST_COUNT = 5,
    VELTO_STUN_RETRY_MS = 500,
};

// The driver's hooks. `random` must fill the buffer from a cryptographic
// source (transaction ids are what makes an answer trustworthy); when it fails
// the analysis fails rather than send a guessable id.
struct velto_stun_module {
    uint32_t (*getStamp)(void* userData);
    const struct velto_common_log* log;
    bool (*random)(uint8_t* buffer, uint16_t length, void* userData);
};

enum velto_stun_nat_type : uint32_t {
    VELTO_STUN_NAT_UNKNOWN = 0,
    VELTO_STUN_NAT_INDEPENDENT = 1,
    VELTO_STUN_NAT_ADDRESS_DEPENDENT = 2,
    VELTO_STUN_NAT_PORT_DEPENDENT = 3,
};

struct velto_stun_result {
    uint32_t mapping;    // velto_stun_nat_type
    uint32_t filtering;  // velto_stun_nat_type
    bool defectRouterTested;
    bool defectFirewall;
    struct velto_stun_endpoint mappedEndpoint;
};

enum velto_stun_next_event_type : uint32_t {
    STUN_ET_SEND_PRIMARY = 0,
    STUN_ET_SEND_SECONDARY = 1,
    STUN_ET_WAIT = 2,
    STUN_ET_NO_EVENT = 3,
    STUN_ET_COMPLETED = 4,
    STUN_ET_FAILED = 5,
};

enum velto_stun_state : uint32_t {
    VELTO_STUN_STATE_IDLE = 0,
    VELTO_STUN_STATE_INITIAL_TEST = 1,
    VELTO_STUN_STATE_TESTS = 2,
    VELTO_STUN_STATE_DEFECT_ROUTER_TEST = 3,
    VELTO_STUN_STATE_COMPLETED = 4,
    VELTO_STUN_STATE_FAILED = 5,
};

// Owned by the driver; the server array must stay unchanged while an analysis runs.
struct velto_stun {
    const struct velto_stun_module* module;
    struct velto_stun_result result;
    void* userData;
    uint32_t nextEvent;  // velto_stun_next_event_type
    uint32_t state;      // velto_stun_state
    bool simple;
    const struct velto_stun_endpoint* servers;
    uint8_t serverCount;
    uint8_t serverIndex;
    struct velto_stun_test* current;
    uint32_t timeout;
    struct velto_stun_test initialTest;
    struct velto_stun_test tests[VELTO_STUN_TEST_COUNT];
    struct velto_stun_test defectRouterTest;
};

void velto_stun_init(struct velto_stun* stun, const struct velto_stun_module* module, void* userData,
                     const struct velto_stun_endpoint* servers, uint8_t serverCount);
// Starts an analysis, abandoning one that runs.
void velto_stun_async_analyze(struct velto_stun* stun, bool simple);
enum velto_stun_next_event_type velto_stun_get_next_event(const struct velto_stun* stun);
const char* velto_stun_next_event_to_string(uint32_t event);
// The destination of the request to send now; false when there is none.
bool velto_stun_get_endpoint(const struct velto_stun* stun, struct velto_stun_endpoint* endpoint);
// Writes the request to send now and does its bookkeeping; 0 when there is nothing to send.
uint16_t velto_stun_get_send_data(struct velto_stun* stun, uint8_t* buffer, uint16_t bufferSize);
uint32_t velto_stun_get_timeout(const struct velto_stun* stun);
void velto_stun_handle_timeout(struct velto_stun* stun);
// Answers are matched by transaction id; a datagram matching no test is dropped.
void velto_stun_handle_packet(struct velto_stun* stun, const uint8_t* data, uint16_t size);
// The result once completed, else null.
const struct velto_stun_result* velto_stun_get_result(const struct velto_stun* stun);
