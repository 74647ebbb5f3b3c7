/*
 * Holds the whole device in one struct, with its modules embedded rather than allocated, and
 * declares the calls that run it. The modules keep pointers into the struct, so it must stay at
 * one address from vc_device_init to vc_device_deinit. The usual order is init, settings and keys,
 * start, then close or stop, and deinit last. Start and close finish through callbacks, which are
 * stored in the struct until they are called.
 */
#pragma once
// The device core: identity and settings, the three UDP sockets and their
// dispatchers, the connection table, the CoAP server and the fan-out of
// connection and device events. Everything runs with the device lock held.

#include "vc_attacher.h"
#include "vc_client_connection_dispatch.h"
#include "vc_coap_client.h"
#include "vc_coap_server.h"
#include "vc_connection.h"
#include "vc_events.h"
#include "vc_pwd_auth.h"
#include "vc_rendezvous.h"
#include "vc_rendezvous_coap.h"
#include "vc_stream_manager.h"
#include "vc_stun.h"
#include "vc_stun_coap.h"
#include "vc_udp_dispatch.h"

#include <common/velto_common_log.h>
#include <platform/vp_platform.h>
#include <util/vu_llist.h>
#include <util/vu_string.h>

#include <stdint.h>

// NOT_STARTED comes back only through vc_device_init, so the settings that require it stay locked
// after a stop or a failed start.
enum vc_device_state {
    VC_DEVICE_STATE_NOT_STARTED = 0,
    VC_DEVICE_STATE_STARTED = 1,
    VC_DEVICE_STATE_STOPPED = 2,
};

typedef void (*vc_device_callback)(vc_error ec, void* userData);
// An event of the device (connection reference 0) or of one connection.
typedef void (*vc_device_event_callback)(uint64_t connectionRef, uint32_t event, void* userData);

// A listener of either kind of event: the caller's record, linked into the
// device's list of that kind.
struct vc_device_events_listener {
    struct vu_llist_node eventListenersNode;
    vc_device_event_callback cb;
    void* userData;
};

struct vc_device {
    // Tells vc_device_deinit whether there is anything to release.
    uint8_t initialised;
    struct vp_platform* pl;
    // Counts the device itself and the outstanding operations of its modules; it must be back at 1
    // when the device is torn down.
    struct vp_ref ref;
    uint32_t state;
    struct vc_udp_dispatch udp;           // p2p socket
    struct vc_udp_dispatch secondaryUdp;  // second STUN socket
    struct vc_udp_dispatch localUdp;      // local socket
    struct vc_stream_manager streamManager;
    struct vc_client_connection_dispatch clientConnectionDispatch;
    struct vc_connections connections;
    struct vc_coap_server coapServer;
    struct vc_coap_client coapClient;  // toward the attach service
    struct vc_attacher attacher;
    uint8_t serverConfigured;  // the application named an attach host
    struct vc_rendezvous rendezvous;
    struct vc_rendezvous_coap rendezvousCoap;
    struct vc_stun stun;
    struct vc_stun_coap stunCoap;
    // Owned by the device and null if its creation failed.
    struct vp_dtls_srv_context* dtlsServer;
    uint8_t enableMdns;
    // Differs from enableMdns, which is only the request: this is set once the service has really
    // been announced.
    uint8_t mdnsPublished;
    struct vu_string_set mdnsSubtypes;
    struct vu_string_map mdnsTxtItems;
    // Built from the product and device ids at the start, null until then.
    char* mdnsInstanceName;
    char* productId;
    char* deviceId;
    // The attach host if one was set, otherwise filled in at the start from the product id and the
    // default suffix.
    char* hostname;
    char* appName;
    char* appVersion;
    uint16_t serverPort;
    uint16_t localPort;
    uint16_t p2pPort;
    // Both pending callbacks are cleared before they are called; null means that nobody is
    // waiting.
    vc_device_callback closeCb;
    void* closeCbUserData;
    vc_device_callback startCb;
    void* startCbUserData;
    struct vu_llist connectionEventsListeners;
    struct vu_llist deviceEventsListeners;
    // Reused for the three binds in turn, so only one may be in progress.
    struct vp_completion_event socketBoundCompletion;
    struct vc_pwd_auth pwdAuth;
    struct velto_common_log commonLogger;
    uint8_t fingerprint[32];
};

vc_error vc_device_init(struct vc_device* core, struct vp_platform* pl);
void vc_device_deinit(struct vc_device* core);
vc_error vc_device_start(struct vc_device* core, const char* defaultHostSuffix, vc_device_callback cb,
                         void* userData);
// On VC_EC_OK, cb may already have run before this returns. It receives VC_EC_STOPPED instead of
// VC_EC_OK if a bind handler was the first to notice the stop.
vc_error vc_device_close(struct vc_device* core, vc_device_callback cb, void* userData);
void vc_device_stop(struct vc_device* core);
vc_error vc_device_set_keys(struct vc_device* core, const unsigned char* certificate, size_t certificateSize,
                            const unsigned char* privateKey, size_t privateKeySize, const uint8_t* fingerprint);
vc_error vc_device_set_product_id(struct vc_device* core, const char* productId);
vc_error vc_device_set_device_id(struct vc_device* core, const char* deviceId);
vc_error vc_device_set_server_url(struct vc_device* core, const char* serverUrl);
vc_error vc_device_set_app_name(struct vc_device* core, const char* name);
vc_error vc_device_enable_mdns(struct vc_device* core);
vc_error vc_device_mdns_add_subtype(struct vc_device* core, const char* subtype);
vc_error vc_device_mdns_add_txt_item(struct vc_device* core, const char* key, const char* value);
vc_error vc_device_add_server_connect_token(struct vc_device* core, const char* token);
vc_error vc_device_remove_server_connect_token(struct vc_device* core, const char* token);

void vc_device_add_connection_events_listener(struct vc_device* core, struct vc_device_events_listener* listener,
                                              vc_device_event_callback cb, void* userData);
void vc_device_add_device_events_listener(struct vc_device* core, struct vc_device_events_listener* listener,
                                          vc_device_event_callback cb, void* userData);
void vc_device_remove_events_listener(struct vc_device_events_listener* listener);
void vc_device_emit_connection_event(struct vc_device* core, uint64_t connectionRef, uint32_t event);
void vc_device_emit_device_event(uint32_t event, void* core);
struct vc_connection* vc_device_connection_from_ref(struct vc_device* core, uint64_t ref);
