#pragma once
// Keep-alive engine of a DTLS link, one body for the client and the device.
// It counts the ticks in which the link's traffic did not grow in both
// directions, says when to send a keep-alive request and when the link is
// dead, and builds and recognises the 18-byte keep-alive messages. It owns no
// timer and sends nothing: the owner passes the time in (milliseconds of its
// own monotonic clock), arms one timer for the deadline it reads back and calls
// the tick when that timer expires.

#include <cstddef>
#include <cstdint>

#define VELTO_KEEP_ALIVE_MESSAGE_SIZE 18
#define VELTO_KEEP_ALIVE_DEFAULT_INTERVAL 30000
#define VELTO_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL 2000
#define VELTO_KEEP_ALIVE_DEFAULT_MAX_RETRIES 15

enum velto_keep_alive_action : int {
    VELTO_KEEP_ALIVE_ACTION_OK = 0,            // wait for the next tick
    VELTO_KEEP_ALIVE_ACTION_SEND_REQUEST = 1,  // send one keep-alive request
    VELTO_KEEP_ALIVE_ACTION_DEAD = 2,          // silent beyond the allowance: end the link
};

struct velto_keep_alive {
    uint64_t interval;       // ms of silence tolerated before requests start
    uint64_t retryInterval;  // ms between ticks, so between requests; never 0
    uint64_t maxRetries;     // requests beyond the first before the link is dead
    uint64_t quietTicks;     // interval / retryInterval
    uint64_t lastReceived;   // the owner's counters at the last sign of life
    uint64_t lastSent;
    uint64_t silentTicks;    // ticks since the last sign of life
    // The device's rule: two-way traffic seen by the tick at the dead limit
    // still saves the link, so the answer to the last request counts. Off (the
    // client's rule), the limit is checked first and dead is final.
    bool lastAnswerSaves;
    bool armed;
    uint64_t deadline;       // of the next tick, while armed
};

// Defaults (30000, 2000, 15), counters 0, the client's rule, no tick armed.
void velto_keep_alive_init(struct velto_keep_alive* keepAlive);

// Keeps the counters. A retry interval of 0 is refused (false, nothing
// changes); every other range check is the owner's.
bool velto_keep_alive_set_settings(struct velto_keep_alive* keepAlive, uint64_t interval, uint64_t retryInterval,
                                   uint64_t maxRetries);

// Arms the next tick one retry interval after `now` (saturating).
void velto_keep_alive_start(struct velto_keep_alive* keepAlive, uint64_t now);
void velto_keep_alive_cancel(struct velto_keep_alive* keepAlive);
// False while no tick is armed.
bool velto_keep_alive_get_deadline(const struct velto_keep_alive* keepAlive, uint64_t* deadline);

// One tick, with the owner's traffic counters (both only ever growing). Growth
// of both since the last sign of life resets the silence. Once the silence is
// beyond the limit the tick says dead, and keeps saying so on every later tick
// whatever the counters (with lastAnswerSaves, unless both grew); only init
// starts afresh. While the owner has a keep-alive message in flight a silent
// tick is counted but asks for no request. The tick is disarmed; the owner
// starts the next one.
enum velto_keep_alive_action velto_keep_alive_tick(struct velto_keep_alive* keepAlive, uint64_t received,
                                                   uint64_t sent, bool messageInFlight);

// 0x04 0x03, the sequence number least significant byte first, eight zeros.
void velto_keep_alive_write_request(uint8_t* out, uint64_t sequence);
// 0x04 0x04 and bytes 2 to 17 of the request; only for messages that
// velto_keep_alive_is_request accepts.
void velto_keep_alive_write_response(uint8_t* out, const uint8_t* request);
// At least 18 bytes beginning 0x04 0x03 (request) or 0x04 0x04 (response).
bool velto_keep_alive_is_request(const uint8_t* message, size_t length);
bool velto_keep_alive_is_response(const uint8_t* message, size_t length);
