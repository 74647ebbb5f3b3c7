#include "vc_coap_driver.h"

#include <platform/vp_log.h>

static void send_event_cb(void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    driver->step(driver->owner);
}

static void timer_cb(void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    driver->timerArmed = 0;
    driver->expired(driver->owner);
}

static void send_completed(vc_error, void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    vp_communication_buffer_free(driver->pl, driver->sendBuffer);
    driver->sendBuffer = nullptr;
    driver->step(driver->owner);
}

vc_error vc_coap_driver_init(struct vc_coap_driver* driver, struct vp_platform* pl, const char* logModule,
                             void (*step)(void* owner), void (*expired)(void* owner), void* owner,
                             struct vp_ref* ownerRef)
{
    driver->pl = pl;
    driver->logModule = logModule;
    driver->step = step;
    driver->expired = expired;
    driver->owner = owner;
    vu_llist_node_init(&driver->sendCtx.sendListNode);
    vc_error ec = vp_event_queue_create_event(&pl->eq, &send_event_cb, driver, &driver->sendEvent);
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &timer_cb, driver, &driver->timer);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &driver->sendCtx.ev, &send_completed, driver, ownerRef);
    }
    return ec;
}

void vc_coap_driver_deinit(struct vc_coap_driver* driver)
{
    if (driver->sendEvent != nullptr) {
        vp_event_queue_destroy_event(&driver->pl->eq, driver->sendEvent);
    }
    if (driver->timer != nullptr) {
        vp_event_queue_destroy_event(&driver->pl->eq, driver->timer);
    }
    vp_completion_event_deinit(&driver->sendCtx.ev);
    if (driver->sendBuffer != nullptr) {
        vp_communication_buffer_free(driver->pl, driver->sendBuffer);
        driver->sendBuffer = nullptr;
    }
}

void vc_coap_driver_notify(void* userData)
{
    vc_coap_driver_post_step((struct vc_coap_driver*)userData);
}

void vc_coap_driver_post_step(struct vc_coap_driver* driver)
{
    vp_event_queue_post_maybe_double(&driver->pl->eq, driver->sendEvent);
}

void vc_coap_driver_arm_timer(struct vc_coap_driver* driver, uint32_t deadline, uint32_t now)
{
    if (driver->timerArmed && (int32_t)(deadline - driver->timerDeadline) >= 0) {
        return;
    }
    driver->timerDeadline = deadline;
    driver->timerArmed = 1;
    int32_t delay = (int32_t)(deadline - now);
    vp_event_queue_post_timed(&driver->pl->eq, driver->timer, delay > 0 ? (uint32_t)delay : 0);
}

void vc_coap_driver_cancel_timer(struct vc_coap_driver* driver)
{
    if (driver->timer != nullptr) {
        vp_event_queue_cancel(&driver->pl->eq, driver->timer);
    }
    driver->timerArmed = 0;
}

struct vp_communication_buffer* vc_coap_driver_new_buffer(struct vc_coap_driver* driver, uint8_t** start,
                                                          uint16_t* room, bool* outOfMemory)
{
    struct vp_platform* pl = driver->pl;
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    *outOfMemory = buffer == nullptr;
    if (buffer == nullptr) {
        return nullptr;
    }
    if (vp_communication_buffer_size(pl, buffer) <= VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD) {
        VP_LOG_ERROR(driver->logModule,
                     "The communication buffer is too small for a coap packet and the dtls record overhead.");
        vp_communication_buffer_free(pl, buffer);
        return nullptr;
    }
    *start = vp_communication_buffer_start(pl, buffer);
    *room = (uint16_t)(vp_communication_buffer_size(pl, buffer) - VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD);
    return buffer;
}

struct vp_dtls_send_context* vc_coap_driver_hold(struct vc_coap_driver* driver,
                                                 struct vp_communication_buffer* buffer, uint8_t* start,
                                                 uint16_t length)
{
    driver->sendBuffer = buffer;
    driver->sendCtx.buffer = start;
    driver->sendCtx.bufferSize = length;
    driver->sendCtx.channelId = VP_DTLS_DEFAULT_CHANNEL;
    return &driver->sendCtx;
}

void vc_coap_driver_sent(struct vc_coap_driver* driver, vc_error ec)
{
    if (ec == VC_EC_OK) {
        return;
    }
    vp_communication_buffer_free(driver->pl, driver->sendBuffer);
    driver->sendBuffer = nullptr;
    if (ec != VC_EC_OPERATION_IN_PROGRESS && ec != VC_EC_OPERATION_STARTED) {
        vc_coap_driver_post_step(driver);
    }
}
