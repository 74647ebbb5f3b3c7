/*
 * Connects a CoAP engine to the event queue through a table of four functions. Notifications,
 * timer expiry and send completions all end in the owner's step, which in turn calls back here to
 * send a packet or arm the timer. A non-null sendBuffer marks a packet in flight and blocks
 * further sends until its completion has freed it.
 */
#include "vc_coap_driver.h"

#include <platform/vp_log.h>

#include <string.h>

static void send_event_cb(void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    driver->engine->step(driver->owner);
}

static void timer_cb(void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    // Cleared before the step runs: otherwise vc_coap_driver_arm_timer would compare the next
    // deadline with the one that has just expired, find it later and leave the timer unset.
    driver->timerArmed = 0;
    driver->engine->timeout(driver->owner, vp_timestamp_now_ms(&driver->pl->timestamp));
    driver->engine->step(driver->owner);
}

static void free_send_buffer(struct vc_coap_driver* driver)
{
    vp_communication_buffer_free(driver->pl, driver->sendBuffer);
    driver->sendBuffer = nullptr;
}

static void send_completed(vc_error, void* userData)
{
    struct vc_coap_driver* driver = (struct vc_coap_driver*)userData;
    // Must precede the step, because vc_coap_driver_send_next returns at once while sendBuffer is
    // set. The send's result is ignored; a lost packet is left to retransmission.
    free_send_buffer(driver);
    driver->engine->step(driver->owner);
}

// Stops at the first failure without undoing anything; the cleared record lets deinit tell which
// events were created.
vc_error vc_coap_driver_init(struct vc_coap_driver* driver, struct vp_platform* pl, const char* logModule,
                             const struct vc_coap_driver_engine* engine, void* owner, struct vp_ref* ownerRef)
{
    memset(driver, 0, sizeof(*driver));
    driver->pl = pl;
    driver->logModule = logModule;
    driver->engine = engine;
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
        driver->sendEvent = nullptr;
    }
    if (driver->timer != nullptr) {
        vp_event_queue_destroy_event(&driver->pl->eq, driver->timer);
        driver->timer = nullptr;
    }
    vp_completion_event_deinit(&driver->sendCtx.ev);
    // Still set when the packet's completion never ran, in which case the buffer is released here.
    if (driver->sendBuffer != nullptr) {
        free_send_buffer(driver);
    }
}

void vc_coap_driver_notify(void* userData)
{
    vc_coap_driver_post_step((struct vc_coap_driver*)userData);
}

// Callers post without checking whether the event is already queued, so the post has to tolerate
// that.
void vc_coap_driver_post_step(struct vc_coap_driver* driver)
{
    vp_event_queue_post_maybe_double(&driver->pl->eq, driver->sendEvent);
}

void vc_coap_driver_arm_timer(struct vc_coap_driver* driver, uint32_t deadline, uint32_t now)
{
    // The signed difference keeps the order right when the millisecond clock wraps: against an
    // armed 0xFFFFFFF0, a deadline of 0x10 gives 32 and counts as later. A later deadline needs no
    // action, since the step after the earlier expiry asks the engine again.
    if (driver->timerArmed && (int32_t)(deadline - driver->timerDeadline) >= 0) {
        return;
    }
    driver->timerDeadline = deadline;
    driver->timerArmed = 1;
    // A deadline already past gives a negative delay, such as 900 - 1000 = -100, and is posted
    // with 0 instead of a huge unsigned wait.
    int32_t delay = (int32_t)(deadline - now);
    vp_event_queue_post_timed(&driver->pl->eq, driver->timer, delay > 0 ? (uint32_t)delay : 0);
}

void vc_coap_driver_cancel_timer(struct vc_coap_driver* driver)
{
    if (driver->timer != nullptr) {
        vp_event_queue_cancel(&driver->pl->eq, driver->timer);
    }
    // Without this, a later deadline would be taken as covered by the cancelled timer.
    driver->timerArmed = 0;
}

// A buffer for the next packet and the room in it that the DTLS record
// leaves; NULL when there is none.
static struct vp_communication_buffer* new_buffer(struct vc_coap_driver* driver, uint8_t** start, uint16_t* room)
{
    struct vp_platform* pl = driver->pl;
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr) {
        VP_LOG_ERROR(driver->logModule, "Out of memory, cannot allocate a buffer for sending a coap packet.");
        return nullptr;
    }
    // Equality is refused too, as it would leave no room for a packet; a smaller size would wrap
    // in the subtraction below.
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

void vc_coap_driver_send_next(struct vc_coap_driver* driver, uint32_t now)
{
    if (driver->sendBuffer != nullptr) {
        return;
    }
    const struct vc_coap_driver_engine* engine = driver->engine;
    void* peer = nullptr;
    uint8_t* start = nullptr;
    uint16_t room = 0;
    struct vp_communication_buffer* buffer = new_buffer(driver, &start, &room);
    if (buffer == nullptr) {
        // Writing into no space makes the engine give up the due packet, so the posted step does
        // not meet the same one again.
        engine->write(driver->owner, now, nullptr, nullptr, &peer);
        vc_coap_driver_post_step(driver);
        return;
    }
    uint8_t* end = engine->write(driver->owner, now, start, start + room, &peer);
    if (end == nullptr || peer == nullptr) {
        vp_communication_buffer_free(driver->pl, buffer);
        vc_coap_driver_post_step(driver);
        return;
    }
    // Held until the completion, which frees it and runs the step.
    driver->sendBuffer = buffer;
    driver->sendCtx.buffer = start;
    driver->sendCtx.bufferSize = (uint16_t)(end - start);
    driver->sendCtx.channelId = VP_DTLS_DEFAULT_CHANNEL;
    vc_error ec = engine->send(driver->owner, peer, &driver->sendCtx);
    if (ec == VC_EC_OK) {
        return;
    }
    // The completion will not run after a failed start, so the buffer has to be released here.
    free_send_buffer(driver);
    // While the connection is busy, an immediate step could just fail the same way again and keep
    // the queue spinning.
    if (ec != VC_EC_OPERATION_IN_PROGRESS && ec != VC_EC_OPERATION_STARTED) {
        vc_coap_driver_post_step(driver);
    }
}
