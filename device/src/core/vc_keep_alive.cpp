#include "vc_keep_alive.h"

#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "keep_alive";

static void engine_init(struct vc_keep_alive* keepAlive)
{
    velto_keep_alive_init(&keepAlive->engine);
    // A client's answer to the last request, counted in the period that would
    // time the connection out, still keeps it.
    keepAlive->engine.lastAnswerSaves = true;
}

vc_error vc_keep_alive_init(struct vc_keep_alive* keepAlive, struct vp_platform* pl, vp_event_callback timerCallback,
                            void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "initializing keep alive");
    memset(keepAlive, 0, sizeof(*keepAlive));
    keepAlive->pl = pl;
    engine_init(keepAlive);
    return vp_event_queue_create_event(&pl->eq, timerCallback, userData, &keepAlive->timer);
}

void vc_keep_alive_deinit(struct vc_keep_alive* keepAlive)
{
    if (keepAlive->timer != nullptr) {
        vp_event_queue_destroy_event(&keepAlive->pl->eq, keepAlive->timer);
        keepAlive->timer = nullptr;
    }
}

bool vc_keep_alive_set_settings(struct vc_keep_alive* keepAlive, uint64_t interval, uint64_t retryInterval,
                                uint64_t maxRetries)
{
    if (retryInterval < 50 || interval < retryInterval || interval > 86400000 || maxRetries > 1000) {
        VP_LOG_ERROR(LOG_MODULE,
                     "Keep alive settings out of range, interval: %llu, retryInterval: %llu, maxRetries: %llu, using "
                     "the current settings",
                     (unsigned long long)interval, (unsigned long long)retryInterval, (unsigned long long)maxRetries);
        return false;
    }
    return velto_keep_alive_set_settings(&keepAlive->engine, interval, retryInterval, maxRetries);
}

void vc_keep_alive_reset(struct vc_keep_alive* keepAlive)
{
    vc_keep_alive_stop(keepAlive);
    engine_init(keepAlive);
}

void vc_keep_alive_start(struct vc_keep_alive* keepAlive)
{
    uint32_t now = vp_timestamp_now_ms(&keepAlive->pl->timestamp);
    velto_keep_alive_start(&keepAlive->engine, now);
    uint64_t deadline = now;
    velto_keep_alive_get_deadline(&keepAlive->engine, &deadline);
    // The nearest point of the grid: a tick that runs a little late still
    // arms the next one a whole retry interval after its own point.
    uint64_t step = keepAlive->engine.retryInterval / 16;
    step = step < VC_KEEP_ALIVE_GRID_MS ? step : VC_KEEP_ALIVE_GRID_MS;
    if (step > 1) {
        deadline = (deadline + step / 2) / step * step;
    }
    // The retry interval is at most 86400000 ms, so the wait fits the queue's 32 bits.
    vp_event_queue_post_timed(&keepAlive->pl->eq, keepAlive->timer, (uint32_t)(deadline - now));
}

void vc_keep_alive_stop(struct vc_keep_alive* keepAlive)
{
    velto_keep_alive_cancel(&keepAlive->engine);
    if (keepAlive->timer != nullptr) {
        vp_event_queue_cancel(&keepAlive->pl->eq, keepAlive->timer);
    }
}

enum vc_keep_alive_action vc_keep_alive_advance(struct vc_keep_alive* keepAlive, uint32_t recvCount,
                                                uint32_t sentCount)
{
    switch (velto_keep_alive_tick(&keepAlive->engine, recvCount, sentCount, keepAlive->isSending != 0)) {
        case VELTO_KEEP_ALIVE_ACTION_SEND_REQUEST: return VC_KEEP_ALIVE_SEND;
        case VELTO_KEEP_ALIVE_ACTION_DEAD: return VC_KEEP_ALIVE_TIMEOUT;
        default: return VC_KEEP_ALIVE_OK;
    }
}

void vc_keep_alive_create_request(struct vc_keep_alive* keepAlive, uint8_t** buffer, size_t* length)
{
    // The device's own requests carry no sequence number.
    velto_keep_alive_write_request(keepAlive->sendBuffer, 0);
    keepAlive->isSending = 1;
    *buffer = keepAlive->sendBuffer;
    *length = VC_KEEP_ALIVE_MESSAGE_SIZE;
}

bool vc_keep_alive_handle_request(struct vc_keep_alive* keepAlive, const uint8_t* request, size_t requestLength,
                                  uint8_t** response, size_t* responseLength)
{
    // The caller has matched the type bytes; the length is left to check.
    if (requestLength < VC_KEEP_ALIVE_MESSAGE_SIZE || keepAlive->isSending) {
        return false;
    }
    velto_keep_alive_write_response(keepAlive->sendBuffer, request);
    keepAlive->isSending = 1;
    *response = keepAlive->sendBuffer;
    *responseLength = VC_KEEP_ALIVE_MESSAGE_SIZE;
    return true;
}

void vc_keep_alive_send_done(vc_error, void* userData)
{
    struct vc_keep_alive* keepAlive = (struct vc_keep_alive*)userData;
    keepAlive->isSending = 0;
}
