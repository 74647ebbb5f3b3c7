#pragma once
// What the device's CoAP client and CoAP server share in driving their engine
// on the event queue: the event that runs the owner's send step when the
// engine notifies, one timer for the engine's earliest deadline, and the one
// packet in flight in a communication buffer.

#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_coap_driver {
    struct vp_platform* pl;
    const char* logModule;
    void (*step)(void* owner);     // the owner's send step
    void (*expired)(void* owner);  // the timer has fired: the engine's timeout, then the step
    void* owner;
    struct vp_event* sendEvent;
    struct vp_event* timer;
    uint32_t timerDeadline;
    uint8_t timerArmed;  // an explicit flag: a far-future stamp goes stale once the clock passes it
    struct vp_communication_buffer* sendBuffer;  // the packet in flight, or NULL
    struct vp_dtls_send_context sendCtx;         // its completion event is the send completion
};

// The events and the send completion (which frees the buffer and runs the
// step), on ownerRef.
vc_error vc_coap_driver_init(struct vc_coap_driver* driver, struct vp_platform* pl, const char* logModule,
                             void (*step)(void* owner), void (*expired)(void* owner), void* owner,
                             struct vp_ref* ownerRef);
void vc_coap_driver_deinit(struct vc_coap_driver* driver);
// The engines' notify callback (userData the driver): runs the step from the queue.
void vc_coap_driver_notify(void* userData);
void vc_coap_driver_post_step(struct vc_coap_driver* driver);
// Arms the timer for deadline unless it is armed for it or earlier already.
void vc_coap_driver_arm_timer(struct vc_coap_driver* driver, uint32_t deadline, uint32_t now);
void vc_coap_driver_cancel_timer(struct vc_coap_driver* driver);
// A buffer for the next packet and the room in it that the DTLS record
// leaves; NULL when there is none: outOfMemory, or a buffer too small, which
// is logged and freed.
struct vp_communication_buffer* vc_coap_driver_new_buffer(struct vc_coap_driver* driver, uint8_t** start,
                                                          uint16_t* room, bool* outOfMemory);
// The packet of length bytes at start in buffer, ready for the send; the
// driver holds the buffer until the completion.
struct vp_dtls_send_context* vc_coap_driver_hold(struct vc_coap_driver* driver,
                                                 struct vp_communication_buffer* buffer, uint8_t* start,
                                                 uint16_t length);
// What the send call answered: on a failure the packet is lost (the engine's
// retransmission and the peer's retries cover it) and the step runs again
// unless the send is only busy.
void vc_coap_driver_sent(struct vc_coap_driver* driver, vc_error ec);
