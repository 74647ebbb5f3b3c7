#pragma once
// What the device's CoAP client and CoAP server share in driving their engine
// on the event queue: the event that runs the owner's send step when the
// engine notifies, one timer for the engine's earliest deadline, and the one
// packet in flight in a communication buffer, from taking the buffer to the
// send's completion.

#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

// The owner's side of the driver: its engine and where its packets go. Every
// function gets the owner given to vc_coap_driver_init.
struct vc_coap_driver_engine {
    // The owner's send step: asks the engine what is next and acts on it.
    void (*step)(void* owner);
    // Runs the engine's timeouts due at now; the driver runs the step after it.
    void (*timeout)(void* owner, uint32_t now);
    // Writes the engine's next packet into [start, end) and returns where it
    // ends, with the peer it goes to in *peer; NULL when there is nothing to
    // send or it does not fit. Given no space (start and end NULL) the engine
    // gives up the packet that is due.
    uint8_t* (*write)(void* owner, uint32_t now, uint8_t* start, uint8_t* end, void** peer);
    // Starts sending the packet in send to peer: VC_EC_OK when it was queued
    // (the outcome then reaches send's completion event), anything else when
    // nothing was sent and the completion will not run.
    vc_error (*send)(void* owner, void* peer, struct vp_dtls_send_context* send);
};

struct vc_coap_driver {
    struct vp_platform* pl;
    const char* logModule;
    const struct vc_coap_driver_engine* engine;
    void* owner;
    struct vp_event* sendEvent;
    struct vp_event* timer;
    uint32_t timerDeadline;
    uint8_t timerArmed;  // an explicit flag: a far-future stamp goes stale once the clock passes it
    struct vp_communication_buffer* sendBuffer;  // the packet in flight, or NULL
    struct vp_dtls_send_context sendCtx;         // its completion event is the send completion
};

// Clears the record first, then creates the events and the send completion
// (which frees the buffer and runs the step) on ownerRef. engine must outlive
// the driver.
vc_error vc_coap_driver_init(struct vc_coap_driver* driver, struct vp_platform* pl, const char* logModule,
                             const struct vc_coap_driver_engine* engine, void* owner, struct vp_ref* ownerRef);
// Frees what init made and the packet in flight. The record must be one that
// init ran on, whatever it returned, or one that is all zero: deinit reads
// its pointers and cannot tell a stale one.
void vc_coap_driver_deinit(struct vc_coap_driver* driver);
// The engines' notify callback (userData the driver): runs the step from the queue.
void vc_coap_driver_notify(void* userData);
void vc_coap_driver_post_step(struct vc_coap_driver* driver);
// Arms the timer for deadline unless it is armed for it or earlier already.
void vc_coap_driver_arm_timer(struct vc_coap_driver* driver, uint32_t deadline, uint32_t now);
void vc_coap_driver_cancel_timer(struct vc_coap_driver* driver);
// Sends the engine's next packet, for the step to call when the engine has
// one, unless a packet is in flight (its completion runs the step again). A
// packet that cannot be written or sent is lost (the engine's retransmission
// and the peer's retries cover it) and the step runs again from the queue,
// except while the send is only busy.
void vc_coap_driver_send_next(struct vc_coap_driver* driver, uint32_t now);
