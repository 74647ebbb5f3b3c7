#include "vc_keep_alive.h"

#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "keep_alive";

static void set_defaults(struct vc_keep_alive* keepAlive)
{
    keepAlive->interval = VC_KEEP_ALIVE_DEFAULT_INTERVAL;
    keepAlive->retryInterval = VC_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL;
    keepAlive->maxRetries = VC_KEEP_ALIVE_DEFAULT_MAX_RETRIES;
    keepAlive->kaInterval = VC_KEEP_ALIVE_DEFAULT_INTERVAL / VC_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL;
    keepAlive->lastRecvCount = 0;
    keepAlive->lastSentCount = 0;
    keepAlive->lostKeepAlives = 0;
}

vc_error vc_keep_alive_init(struct vc_keep_alive* keepAlive, struct vp_platform* pl, vp_event_callback timerCallback,
                            void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "initializing keep alive");
    memset(keepAlive, 0, sizeof(*keepAlive));
    keepAlive->pl = pl;
    set_defaults(keepAlive);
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
    keepAlive->interval = (uint32_t)interval;
    keepAlive->retryInterval = (uint32_t)retryInterval;
    keepAlive->maxRetries = (uint32_t)maxRetries;
    keepAlive->kaInterval = (uint32_t)(interval / retryInterval);
    return true;
}

void vc_keep_alive_reset(struct vc_keep_alive* keepAlive)
{
    vc_keep_alive_stop(keepAlive);
    set_defaults(keepAlive);
}

void vc_keep_alive_start(struct vc_keep_alive* keepAlive)
{
    vp_event_queue_post_timed(&keepAlive->pl->eq, keepAlive->timer, keepAlive->retryInterval);
}

void vc_keep_alive_stop(struct vc_keep_alive* keepAlive)
{
    if (keepAlive->timer != nullptr) {
        vp_event_queue_cancel(&keepAlive->pl->eq, keepAlive->timer);
    }
}

enum vc_keep_alive_action vc_keep_alive_advance(struct vc_keep_alive* keepAlive, uint32_t recvCount,
                                                uint32_t sentCount)
{
    // Only traffic in both directions counts as a sign of life.
    if (recvCount > keepAlive->lastRecvCount && sentCount > keepAlive->lastSentCount) {
        keepAlive->lastRecvCount = recvCount;
        keepAlive->lastSentCount = sentCount;
        keepAlive->lostKeepAlives = 0;
        return VC_KEEP_ALIVE_OK;
    }
    uint32_t lost = keepAlive->lostKeepAlives;
    if (lost > keepAlive->kaInterval + keepAlive->maxRetries) {
        return VC_KEEP_ALIVE_TIMEOUT;
    }
    keepAlive->lostKeepAlives = lost + 1;
    if (!keepAlive->isSending && lost + 1 > keepAlive->kaInterval) {
        return VC_KEEP_ALIVE_SEND;
    }
    return VC_KEEP_ALIVE_OK;
}

void vc_keep_alive_create_request(struct vc_keep_alive* keepAlive, uint8_t** buffer, size_t* length)
{
    memset(keepAlive->sendBuffer, 0, sizeof(keepAlive->sendBuffer));
    keepAlive->sendBuffer[0] = 0x04;
    keepAlive->sendBuffer[1] = 0x03;
    keepAlive->isSending = 1;
    *buffer = keepAlive->sendBuffer;
    *length = VC_KEEP_ALIVE_MESSAGE_SIZE;
}

bool vc_keep_alive_handle_request(struct vc_keep_alive* keepAlive, const uint8_t* request, size_t requestLength,
                                  uint8_t** response, size_t* responseLength)
{
    if (requestLength < VC_KEEP_ALIVE_MESSAGE_SIZE || keepAlive->isSending) {
        return false;
    }
    keepAlive->sendBuffer[0] = 0x04;
    keepAlive->sendBuffer[1] = 0x04;
    memcpy(keepAlive->sendBuffer + 2, request + 2, 16);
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
