#pragma once
// The attacher keeps the device attached to the attach service: it resolves
// the service's host, holds one DTLS client connection to it over the p2p
// socket, runs the attach requests, keeps the connection alive, follows
// redirects, waits and retries after failures and reports device events.

#include "vc_attach_fcm.h"
#include "vc_attach_sct.h"
#include "vc_attach_start.h"
#include "vc_coap_client.h"
#include "vc_dns_multi_resolver.h"
#include "vc_keep_alive.h"
#include "vc_udp_dispatch.h"

#include <platform/vp_platform.h>

#include <stdint.h>

struct vc_stun;

enum vc_attacher_state {
    VC_ATTACHER_STATE_DNS = 0,
    VC_ATTACHER_STATE_DTLS_ATTACH_REQUEST = 1,
    VC_ATTACHER_STATE_RETRY_WAIT = 2,
    VC_ATTACHER_STATE_ACCESS_DENIED_WAIT = 3,
    VC_ATTACHER_STATE_REDIRECT = 4,
    VC_ATTACHER_STATE_ATTACHED = 5,
    VC_ATTACHER_STATE_CLOSED = 6,
};

enum vc_attacher_module_state {
    VC_ATTACHER_MODULE_NOT_STARTED = 0,
    VC_ATTACHER_MODULE_RUNNING = 1,
    VC_ATTACHER_MODULE_CLOSING = 2,
};

#define VC_ATTACHER_MAX_ENDPOINTS 4
#define VC_ATTACHER_MAX_REDIRECTS 5
#define VC_ATTACHER_RETRY_WAIT_MS 10000
#define VC_ATTACHER_ACCESS_DENIED_WAIT_MS 3600000

typedef void (*vc_attacher_event_listener)(uint32_t event, void* userData);
typedef void (*vc_attacher_close_callback)(void* userData);

struct vc_attacher {
    struct vp_platform* pl;
    struct vc_coap_client* coap;
    struct vc_udp_dispatch* udp;
    uint8_t initialised;
    const char* version;  // borrowed texts, empty or NULL when unset
    const char* appName;
    const char* appVersion;
    const char* productId;
    const char* deviceId;
    const char* hostname;  // configured
    uint16_t port;
    char* currentHost;  // owned: the configured host or the last redirect's
    uint16_t currentPort;
    struct vp_ip_address resolved[VC_ATTACHER_MAX_ENDPOINTS];
    size_t resolvedCount;
    struct vp_udp_endpoint endpoints[VC_ATTACHER_MAX_ENDPOINTS];
    size_t endpointCount;
    struct vp_udp_endpoint chosen;
    uint8_t hasChosen;
    struct vp_dtls_cli_connection* dtls;
    uint32_t state;
    uint8_t moduleState;
    uint8_t redirects;
    // The fixed waits; tests shorten them.
    uint32_t retryWaitMs;
    uint32_t accessDeniedWaitMs;
    vc_attacher_event_listener listener;
    void* listenerData;
    vc_attacher_close_callback closeCb;
    void* closeCbData;
    struct vp_event* reattachTimer;
    struct vp_event* closeDoneEvent;
    struct vp_event* stateStepEvent;
    struct vp_completion_event endpointSendCompletion;
    struct vp_completion_event dnsCompletion;
    // The DTLS send spread over the endpoints while none is chosen.
    struct vp_completion_event* pendingSend;
    uint8_t* pendingBuffer;
    uint16_t pendingSize;
    size_t pendingIndex;
    struct vc_keep_alive keepAlive;
    struct vp_dtls_send_context keepAliveSendCtx;
    struct vc_attach_sct sct;
    struct vc_attach_start start;
    struct vc_attach_request end;
    struct vc_dns_multi_resolver resolver;
    struct vc_stun* stun;
    // The STUN server the service named in its last attach answer.
    char stunHost[VC_ATTACH_MAX_STUN_HOST + 1];
    uint16_t stunPort;
};

// The STUN server named by an attach answer goes to `stun` (may be NULL).
vc_error vc_attacher_init(struct vc_attacher* attacher, struct vp_platform* pl, struct vc_coap_client* coap,
                          struct vc_stun* stun, vc_attacher_event_listener listener, void* listenerData,
                          struct vp_ref* ownerRef);
void vc_attacher_deinit(struct vc_attacher* attacher);
vc_error vc_attacher_set_app_info(struct vc_attacher* attacher, const char* version, const char* appName,
                                  const char* appVersion);
vc_error vc_attacher_set_ids(struct vc_attacher* attacher, const char* productId, const char* deviceId);
vc_error vc_attacher_set_keys(struct vc_attacher* attacher, const unsigned char* certificate, size_t certificateSize,
                              const unsigned char* privateKey, size_t privateKeySize);
vc_error vc_attacher_start(struct vc_attacher* attacher, const char* hostname, uint16_t port,
                           struct vc_udp_dispatch* udp);
vc_error vc_attacher_stop(struct vc_attacher* attacher);
void vc_attacher_async_close(struct vc_attacher* attacher, vc_attacher_close_callback cb, void* userData);
vc_error vc_attacher_add_server_connect_token(struct vc_attacher* attacher, const char* token);
// Takes a token back: the device no longer accepts it, and the service is told when attached.
void vc_attacher_remove_server_connect_token(struct vc_attacher* attacher, const char* token);
void vc_attacher_handle_dtls_packet(struct vc_attacher* attacher, const struct vp_udp_endpoint* ep, uint8_t* buffer,
                                    uint16_t bufferSize);
vc_error vc_attacher_fcm_send(struct vc_attacher* attacher, struct vc_attach_fcm_notification* notification,
                              vc_attach_fcm_callback cb, void* userData);
const char* vc_attacher_state_name(uint32_t state);
