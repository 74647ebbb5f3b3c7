#pragma once
// Keep-alive of a DTLS connection: the shared keep-alive engine behind the
// device's names. It counts periods without both directions moving, asks the
// peer after the interval and gives up after the retries; the device adds the
// period timer, the message buffer and the one-message-in-flight rule.

#include <keep_alive/velto_keep_alive.h>
#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

#define VC_KEEP_ALIVE_MESSAGE_SIZE VELTO_KEEP_ALIVE_MESSAGE_SIZE
#define VC_KEEP_ALIVE_DEFAULT_INTERVAL VELTO_KEEP_ALIVE_DEFAULT_INTERVAL
#define VC_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL VELTO_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL
#define VC_KEEP_ALIVE_DEFAULT_MAX_RETRIES VELTO_KEEP_ALIVE_DEFAULT_MAX_RETRIES

enum vc_keep_alive_action {
    VC_KEEP_ALIVE_OK = 0,
    VC_KEEP_ALIVE_SEND = 1,
    VC_KEEP_ALIVE_TIMEOUT = 2,
};

struct vc_keep_alive {
    struct vp_platform* pl;
    // Interval, retry interval, max retries, the counters at the last sign of
    // life, the lost periods and the interval periods.
    struct velto_keep_alive engine;
    uint8_t isSending;
    uint8_t sendBuffer[VC_KEEP_ALIVE_MESSAGE_SIZE];
    struct vp_event* timer;
};

vc_error vc_keep_alive_init(struct vc_keep_alive* keepAlive, struct vp_platform* pl, vp_event_callback timerCallback,
                            void* userData);
void vc_keep_alive_deinit(struct vc_keep_alive* keepAlive);
bool vc_keep_alive_set_settings(struct vc_keep_alive* keepAlive, uint64_t interval, uint64_t retryInterval,
                                uint64_t maxRetries);
void vc_keep_alive_reset(struct vc_keep_alive* keepAlive);
// The ticks of every keep-alive of the device fall on a common grid of this
// many milliseconds (or a sixteenth of the retry interval when that is less),
// so that the timers of many connections wake the event queue together, not
// one after the other: a thousand connections cost ten wake-ups a second
// instead of hundreds. A tick is moved by at most half a step; from one tick
// to the next is still the retry interval.
#define VC_KEEP_ALIVE_GRID_MS 100

// Arms the next tick, one retry interval from now on the grid.
void vc_keep_alive_start(struct vc_keep_alive* keepAlive);
void vc_keep_alive_stop(struct vc_keep_alive* keepAlive);
enum vc_keep_alive_action vc_keep_alive_advance(struct vc_keep_alive* keepAlive, uint32_t recvCount,
                                                uint32_t sentCount);
void vc_keep_alive_create_request(struct vc_keep_alive* keepAlive, uint8_t** buffer, size_t* length);
bool vc_keep_alive_handle_request(struct vc_keep_alive* keepAlive, const uint8_t* request, size_t requestLength,
                                  uint8_t** response, size_t* responseLength);
void vc_keep_alive_send_done(vc_error ec, void* userData);
