/*
 * Drives a device through name lookup, DTLS connect, attach-start, token upload and attach-end
 * until it is attached, and starts over after a wait when something fails. set_state stores the
 * new state and runs its entry action at once; completions, timers and DTLS events then pick the
 * next one. Failures on an open connection mostly just ask for a close, and the closed event in
 * dtls_event cleans up and decides between retry, redirect and shutdown. moduleState is kept apart
 * from state, so that callbacks arriving after a close was requested can steer to the closed
 * state.
 */
#include "vc_attacher.h"

#include "vc_attach_root_ca.h"
#include "vc_events.h"
#include "vc_stun.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_ip.h>
#include <util/vu_string.h>

#include <stdio.h>
#include <string.h>

static const char* LOG_MODULE = "attacher";

static void set_state(struct vc_attacher* a, uint32_t state);
static void close_dtls(struct vc_attacher* a);
static void send_next_to_endpoint(struct vc_attacher* a);

static const char* or_empty(const char* text)
{
    return text != nullptr ? text : "";
}

const char* vc_attacher_state_name(uint32_t state)
{
    switch (state) {
        case VC_ATTACHER_STATE_DNS: return "DNS";
        case VC_ATTACHER_STATE_DTLS_ATTACH_REQUEST: return "DTLS_ATTACH_REQUEST";
        case VC_ATTACHER_STATE_RETRY_WAIT: return "RETRY_WAIT";
        case VC_ATTACHER_STATE_ACCESS_DENIED_WAIT: return "ACCESS_DENIED_WAIT";
        case VC_ATTACHER_STATE_REDIRECT: return "REDIRECT";
        case VC_ATTACHER_STATE_ATTACHED: return "ATTACHED";
        case VC_ATTACHER_STATE_CLOSED: return "CLOSED";
        default: return "UNKNOWN STATE - ERROR";
    }
}

static void emit(struct vc_attacher* a, uint32_t event)
{
    if (a->listener != nullptr) {
        a->listener(event, a->listenerData);
    }
}

static bool closing(const struct vc_attacher* a)
{
    return a->moduleState == VC_ATTACHER_MODULE_CLOSING;
}

// --- Sending: every endpoint in turn until one answers -----------------------

// The dual-stack socket reports IPv4 senders as IPv4-mapped addresses.
static struct vp_ip_address plain_ip(const struct vp_ip_address* ip)
{
    // Other addresses are copied unchanged. Without the conversion a mapped sender would never
    // match a resolved IPv4 endpoint, as the types differ.
    struct vp_ip_address out = *ip;
    if (ip->type == VP_IPV6 && vu_ip_is_v4_mapped(ip)) {
        vu_ip_convert_v4_mapped_to_v4(ip, &out);
    }
    return out;
}

static bool same_endpoint(const struct vp_udp_endpoint* x, const struct vp_udp_endpoint* y)
{
    struct vp_ip_address a = plain_ip(&x->ip);
    struct vp_ip_address b = plain_ip(&y->ip);
    if (a.type != b.type || x->port != y->port) {
        return false;
    }
    return memcmp(a.ip, b.ip, a.type == VP_IPV4 ? 4 : 16) == 0;
}

static void finish_pending_send(struct vc_attacher* a, vc_error ec)
{
    // Cleared before the completion resolves, so a send started from it is not refused as still in
    // progress.
    struct vp_completion_event* completion = a->pendingSend;
    a->pendingSend = nullptr;
    a->pendingBuffer = nullptr;
    vp_completion_event_resolve(completion, ec);
}

// Ignores the result of one endpoint's send, so an unreachable address does not keep the next from
// being tried. Nothing pending means the round was already finished, as deinit does with an abort.
static void endpoint_send_done(vc_error, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (a->pendingSend == nullptr) {
        return;
    }
    a->pendingIndex++;
    send_next_to_endpoint(a);
}

static void send_next_to_endpoint(struct vc_attacher* a)
{
    // With three endpoints the packet goes out at index 0, 1 and 2, and at 3 the DTLS layer is
    // told OK, whatever became of the single sends.
    if (a->pendingIndex >= a->endpointCount || a->udp == nullptr) {
        finish_pending_send(a, VC_EC_OK);
        return;
    }
    vc_udp_dispatch_async_send_to(a->udp, &a->endpoints[a->pendingIndex], a->pendingBuffer, a->pendingSize,
                                  &a->endpointSendCompletion);
}

static vc_error dtls_send(uint8_t, uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion,
                          void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (a->udp == nullptr) {
        return VC_EC_INVALID_STATE;
    }
    // Once an endpoint has answered, the caller's completion goes straight to the UDP send and no
    // round is needed.
    if (a->hasChosen) {
        vc_udp_dispatch_async_send_to(a->udp, &a->chosen, buffer, bufferSize, completion);
        return VC_EC_OK;
    }
    if (a->pendingSend != nullptr) {
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    if (a->endpointCount == 0) {
        return VC_EC_NO_VALID_ENDPOINTS;
    }
    // Armed by hand because finish_pending_send resolves it later. The buffer is not copied and
    // has to stay valid until then.
    vp_completion_event_arm(completion);
    a->pendingSend = completion;
    a->pendingBuffer = buffer;
    a->pendingSize = bufferSize;
    a->pendingIndex = 0;
    send_next_to_endpoint(a);
    return VC_EC_OK;
}

void vc_attacher_handle_dtls_packet(struct vc_attacher* a, const struct vp_udp_endpoint* ep, uint8_t* buffer,
                                    uint16_t bufferSize)
{
    if (a->dtls == nullptr) {
        return;
    }
    // The first known endpoint to send something wins, and later packets from the others are
    // dropped. The choice holds until dns_done clears it for the next attempt.
    if (!a->hasChosen) {
        for (size_t i = 0; i < a->endpointCount; i++) {
            if (same_endpoint(&a->endpoints[i], ep)) {
                // Keeps the resolved form of the address rather than the sender's, which may be
                // IPv4-mapped.
                a->chosen = a->endpoints[i];
                a->hasChosen = 1;
                break;
            }
        }
    }
    if (!a->hasChosen || !same_endpoint(&a->chosen, ep)) {
        VP_LOG_TRACE(LOG_MODULE, "Ignoring attach DTLS packet from unexpected endpoint %s:%d", vu_ip_to_string(&ep->ip),
                     ep->port);
        return;
    }
    a->pl->dtlsCli.vptr->handle_packet(a->dtls, 0, buffer, bufferSize);
}

static void dispatch_packet(void* consumer, struct vc_udp_dispatch*, const struct vp_udp_endpoint* ep,
                            uint8_t* buffer, uint16_t bufferSize)
{
    vc_attacher_handle_dtls_packet((struct vc_attacher*)consumer, ep, buffer, bufferSize);
}

// --- Keep-alive ----------------------------------------------------------------

static void send_keep_alive_message(struct vc_attacher* a, uint8_t* message, size_t length)
{
    a->keepAliveSendCtx.buffer = message;
    a->keepAliveSendCtx.bufferSize = (uint16_t)length;
    a->keepAliveSendCtx.channelId = VP_DTLS_DEFAULT_CHANNEL;
    if (a->pl->dtlsCli.vptr->async_send(a->dtls, &a->keepAliveSendCtx) != VC_EC_OK) {
        // Left set after a refused send, the flag would hold back the requests that
        // keep_alive_event sends.
        a->keepAlive.isSending = 0;
    }
}

static void keep_alive_event(void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    // Returning without a restart ends the timer once the connection is gone; attach_end_done
    // starts it anew.
    if (a->dtls == nullptr || a->state != VC_ATTACHER_STATE_ATTACHED) {
        return;
    }
    uint32_t received = 0;
    uint32_t sent = 0;
    a->pl->dtlsCli.vptr->get_packet_count(a->dtls, &received, &sent);
    enum vc_keep_alive_action action = vc_keep_alive_advance(&a->keepAlive, received, sent);
    if (action == VC_KEEP_ALIVE_TIMEOUT) {
        VP_LOG_INFO(LOG_MODULE, "Closing the attach connection: the attach service stopped answering keep alive");
        // No restart here: the close leads to detach_cleanup, which resets the keep-alive.
        close_dtls(a);
        return;
    }
    if (action == VC_KEEP_ALIVE_SEND && !a->keepAlive.isSending) {
        uint8_t* request = nullptr;
        size_t length = 0;
        vc_keep_alive_create_request(&a->keepAlive, &request, &length);
        send_keep_alive_message(a, request, length);
    }
    vc_keep_alive_start(&a->keepAlive);
}

// --- Data from the attach service ------------------------------------------------

static void dtls_data(uint8_t, uint64_t, uint8_t* buffer, uint16_t bufferSize, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (bufferSize == 0 || a->dtls == nullptr) {
        return;
    }
    uint8_t first = buffer[0];
    // CoAP version 1 puts the bits 01 at the top of the first byte, which gives 0x40 to 0x7F.
    if (first >= 0x40 && first <= 0x7F) {
        VP_LOG_TRACE(LOG_MODULE, "Received COAP packet");
        vc_coap_client_handle_packet(a->coap, buffer, bufferSize, a->dtls);
    } else if (first == 0x04) {
        uint8_t* response = nullptr;
        size_t length = 0;
        // The size is tested before the second byte is read. A packet that fails this test, or for
        // which vc_keep_alive_handle_request gives no response, is dropped without a log line.
        if (bufferSize >= 2 && buffer[1] == 0x03 &&
            vc_keep_alive_handle_request(&a->keepAlive, buffer, bufferSize, &response, &length)) {
            send_keep_alive_message(a, response, length);
        }
    } else {
        VP_LOG_ERROR(LOG_MODULE, "unknown application data type: %u", (unsigned)first);
    }
}

// --- The attach sequence -----------------------------------------------------------

static void upload_while_attached(struct vc_attacher* a);

static void attached_upload_done(vc_error ec, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    // Tokens added during an upload go up with the next one.
    if (ec == VC_EC_OK && !closing(a) && a->state == VC_ATTACHER_STATE_ATTACHED) {
        // Repeats until sync finds nothing due. A failed upload ends the chain but not the
        // attachment; the next token change tries again.
        upload_while_attached(a);
    }
}

static void upload_while_attached(struct vc_attacher* a)
{
    if (a->dtls == nullptr || a->state != VC_ATTACHER_STATE_ATTACHED) {
        return;
    }
    // The result can be ignored: nothing due and already in progress need no action, and after a
    // failure the versions still differ.
    vc_attach_sct_sync(&a->sct, a->coap, a->dtls, &attached_upload_done, a);
}

static void attach_end_done(vc_error ec, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (closing(a) || ec != VC_EC_OK) {
        close_dtls(a);
        return;
    }
    vc_keep_alive_start(&a->keepAlive);
    // The state changes before the event and the upload, as upload_while_attached does nothing in
    // any other state. That upload catches tokens added while attach-end was under way.
    set_state(a, VC_ATTACHER_STATE_ATTACHED);
    if (a->listener != nullptr) {
        VP_LOG_INFO(LOG_MODULE, "Device attached to basestation");
        emit(a, VC_DEVICE_EVENT_ATTACHED);
    }
    upload_while_attached(a);
}

static void send_attach_end(struct vc_attacher* a)
{
    if (vc_attach_end_send(&a->end, a->coap, a->dtls, &attach_end_done, a) != VC_EC_OPERATION_STARTED) {
        close_dtls(a);
    }
}

static void attaching_upload_done(vc_error ec, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    // Unlike an upload while attached, a failure here gives up the connection, and attach-end is
    // not sent.
    if (closing(a) || ec != VC_EC_OK) {
        close_dtls(a);
        return;
    }
    send_attach_end(a);
}

static void attached_answer(struct vc_attacher* a, const struct vc_attach_start_answer* answer)
{
    if (answer->hasKeepAlive) {
        // Out-of-range values are refused there and the current ones stay.
        vc_keep_alive_set_settings(&a->keepAlive, answer->keepAliveInterval, answer->keepAliveRetryInterval,
                                   answer->keepAliveMaxRetries);
    }
    if (answer->hasStun) {
        // Copied because the next attach-start clears the answer.
        memcpy(a->stunHost, answer->stunHost, sizeof(a->stunHost));
        a->stunPort = answer->stunPort;
        if (a->stun != nullptr) {
            vc_stun_set_host(a->stun, a->stunHost, a->stunPort);
        }
    }
    // A new attachment gets the whole set again. With version 3 the sync uploads and attach-end
    // follows in its callback; with version 0 there is nothing to send and attach-end goes at
    // once.
    a->sct.uploadedVersion = 0;
    vc_error ec = vc_attach_sct_sync(&a->sct, a->coap, a->dtls, &attaching_upload_done, a);
    if (ec == VC_EC_NO_OPERATION) {
        send_attach_end(a);
    } else if (ec != VC_EC_OPERATION_STARTED) {
        close_dtls(a);
    }
}

static void redirect_answer(struct vc_attacher* a, const struct vc_attach_start_answer* answer)
{
    // The copy is made before the old host is freed, so a failed allocation leaves currentHost
    // usable. The state is then still the attach request, and the closed event leads to a retry.
    char* host = vu_strdup(answer->redirectHost, vp_get_allocator());
    if (host == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Out of memory when handling redirect.");
        close_dtls(a);
        return;
    }
    vp_free(a->currentHost);
    a->currentHost = host;
    a->currentPort = answer->redirectPort;
    a->redirects++;
    // Must be set before the close, since dtls_event reads it to tell a redirect from a lost
    // connection.
    a->state = VC_ATTACHER_STATE_REDIRECT;
    close_dtls(a);
}

static void attach_start_done(vc_error, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    const struct vc_attach_start_answer* answer = &a->start.answer;
    if (closing(a)) {
        close_dtls(a);
        return;
    }
    // The error code is ignored because the outcome stands in answer->result. The three refusals
    // and a plain failure all end in a close, followed by the retry wait; of these, only the
    // refusals are told to the listener.
    switch (answer->result) {
        case VC_ATTACH_START_ATTACHED: attached_answer(a, answer); return;
        case VC_ATTACH_START_REDIRECT: redirect_answer(a, answer); return;
        case VC_ATTACH_START_UNKNOWN_FINGERPRINT: emit(a, VC_DEVICE_EVENT_UNKNOWN_FINGERPRINT); break;
        case VC_ATTACH_START_WRONG_PRODUCT_ID: emit(a, VC_DEVICE_EVENT_WRONG_PRODUCT_ID); break;
        case VC_ATTACH_START_WRONG_DEVICE_ID: emit(a, VC_DEVICE_EVENT_WRONG_DEVICE_ID); break;
        default: break;
    }
    close_dtls(a);
}

static void send_attach_start(struct vc_attacher* a)
{
    struct vc_attach_identity identity = {a->version, a->appName, a->appVersion, a->productId, a->deviceId};
    if (vc_attach_start_send(&a->start, a->coap, a->dtls, &identity, &attach_start_done, a) !=
        VC_EC_OPERATION_STARTED) {
        close_dtls(a);
    }
}

// --- The DTLS connection -------------------------------------------------------------

static void close_dtls(struct vc_attacher* a)
{
    if (a->dtls == nullptr) {
        return;
    }
    // Only asks for the close; the connection lives on until its closed event reaches dtls_event,
    // so a->dtls stays set here.
    vc_error ec = a->pl->dtlsCli.vptr->async_close(a->dtls);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Calling close on the attach DTLS connection failed %s", vc_error_message(ec));
    }
}

static void detach_cleanup(struct vc_attacher* a)
{
    vc_keep_alive_reset(&a->keepAlive);
    // The attacher's own requests go without their callbacks, whose only
    // answer would be closing this connection; other requests (push
    // notifications) end as stopped through their callbacks.
    vc_attach_start_abandon(&a->start);
    vc_attach_request_abandon(&a->end);
    vc_attach_sct_abandon(&a->sct);
    if (a->dtls != nullptr) {
        // Must come before the destroy, so that the CoAP client is not left with a connection that
        // is gone.
        vc_coap_client_remove_connection(a->coap, a->dtls);
        a->pl->dtlsCli.vptr->destroy_connection(a->dtls);
        a->dtls = nullptr;
    }
    // Depends on the old state, so callers run this cleanup before they set a new one; a
    // connection lost before attach-end was accepted gives no detached event.
    if (a->state == VC_ATTACHER_STATE_ATTACHED) {
        emit(a, VC_DEVICE_EVENT_DETACHED);
        VP_LOG_INFO(LOG_MODULE, "Device detached from basestation");
    }
}

static void dtls_event(int event, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    switch (event) {
        case VP_DTLS_CLI_EVENT_CONNECTED:
            if (closing(a)) {
                close_dtls(a);
            } else {
                send_attach_start(a);
            }
            return;
        case VP_DTLS_CLI_EVENT_ACCESS_DENIED:
            VP_LOG_TRACE(LOG_MODULE, "Received access denied from state: %u", (unsigned)a->state);
            // The connection is destroyed right here, without waiting for a closed event. The wait
            // that follows uses accessDeniedWaitMs in place of retryWaitMs.
            detach_cleanup(a);
            set_state(a, closing(a) ? VC_ATTACHER_STATE_CLOSED : VC_ATTACHER_STATE_ACCESS_DENIED_WAIT);
            return;
        case VP_DTLS_CLI_EVENT_CERTIFICATE_VALIDATION_FAILED:
            VP_LOG_TRACE(LOG_MODULE, "Received certificate verification failed from state: %u", (unsigned)a->state);
            detach_cleanup(a);
            // The listener may ask for a close from here. begin_close then finds no connection and
            // leaves the end to the closing test that follows.
            emit(a, VC_DEVICE_EVENT_CERTIFICATE_VALIDATION_FAILED);
            set_state(a, closing(a) ? VC_ATTACHER_STATE_CLOSED : VC_ATTACHER_STATE_RETRY_WAIT);
            return;
        case VP_DTLS_CLI_EVENT_CLOSED: break;
        default: return;
    }
    detach_cleanup(a);
    if (closing(a)) {
        set_state(a, VC_ATTACHER_STATE_CLOSED);
    } else if (a->state == VC_ATTACHER_STATE_ACCESS_DENIED_WAIT) {
        // Stays until the access-denied wait is over.
    } else if (a->state == VC_ATTACHER_STATE_REDIRECT && a->redirects < VC_ATTACHER_MAX_REDIRECTS) {
        // redirect_answer has already counted this one, so the redirect that reaches
        // VC_ATTACHER_MAX_REDIRECTS goes to the retry wait instead, which breaks a loop of servers
        // pointing at each other.
        set_state(a, VC_ATTACHER_STATE_DNS);
    } else {
        set_state(a, VC_ATTACHER_STATE_RETRY_WAIT);
    }
}

static void open_dtls(struct vc_attacher* a)
{
    // The configured host names the certificate the service must present,
    // also after a redirect: a redirect never lowers what is checked.
    const struct vp_dtls_cli_functions* cli = a->pl->dtlsCli.vptr;
    // No function table means a platform without a DTLS client; that ends like a failed creation,
    // in the retry wait.
    vc_error ec = cli == nullptr ? VC_EC_NOT_SUPPORTED
                                 : cli->create_connection(&a->pl->dtlsCli, &a->dtls, a->hostname, &dtls_send,
                                                          &dtls_data, &dtls_event, a);
    if (ec != VC_EC_OK) {
        a->dtls = nullptr;
        VP_LOG_ERROR(LOG_MODULE, "Dtls connection creation failed");
        // open_dtls already runs inside a state step, so the retry wait is entered from the event
        // queue. deferred_state_step then looks at closing first, in case a close came in between.
        a->state = VC_ATTACHER_STATE_RETRY_WAIT;
        vp_event_queue_post(&a->pl->eq, a->stateStepEvent);
        return;
    }
    cli->connect(a->dtls);
}

// --- The state step ------------------------------------------------------------------

static void dns_done(vc_error ec, void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    // A running lookup is not cancelled, so a close asked for meanwhile is completed here.
    if (closing(a)) {
        set_state(a, VC_ATTACHER_STATE_CLOSED);
        return;
    }
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to resolve attach dispatcher host: %s (%u)%s", or_empty(a->currentHost),
                     (unsigned)ec, vc_error_message(ec));
        set_state(a, VC_ATTACHER_STATE_RETRY_WAIT);
        return;
    }
    a->endpointCount = 0;
    // Each address gets currentPort, which a redirect may have changed. No address at all leaves
    // the count at 0, and dtls_send then reports no valid endpoints.
    for (size_t i = 0; i < a->resolvedCount && i < VC_ATTACHER_MAX_ENDPOINTS; i++) {
        a->endpoints[i].ip = a->resolved[i];
        a->endpoints[i].port = a->currentPort;
        a->endpointCount++;
    }
    // The old choice may not be among the new endpoints, so they are all candidates again.
    a->hasChosen = 0;
    set_state(a, VC_ATTACHER_STATE_DTLS_ATTACH_REQUEST);
}

static void state_step(struct vc_attacher* a)
{
    VP_LOG_TRACE(LOG_MODULE, "State change to: %s", vc_attacher_state_name(a->state));
    // ATTACHED and REDIRECT need no action of their own: they wait for DTLS events.
    switch (a->state) {
        case VC_ATTACHER_STATE_DNS:
            VP_LOG_TRACE(LOG_MODULE, "Resolving Attach Server DNS name %s", a->currentHost);
            vc_dns_multi_resolver_resolve(&a->resolver, a->currentHost, a->resolved, VC_ATTACHER_MAX_ENDPOINTS,
                                          &a->resolvedCount, &a->dnsCompletion);
            break;
        case VC_ATTACHER_STATE_DTLS_ATTACH_REQUEST: open_dtls(a); break;
        case VC_ATTACHER_STATE_RETRY_WAIT:
            vp_event_queue_post_timed(&a->pl->eq, a->reattachTimer, a->retryWaitMs);
            break;
        case VC_ATTACHER_STATE_ACCESS_DENIED_WAIT:
            vp_event_queue_post_timed(&a->pl->eq, a->reattachTimer, a->accessDeniedWaitMs);
            break;
        case VC_ATTACHER_STATE_CLOSED: vp_event_queue_post(&a->pl->eq, a->closeDoneEvent); break;
        default: break;
    }
}

static void set_state(struct vc_attacher* a, uint32_t state)
{
    a->state = state;
    state_step(a);
}

static void deferred_state_step(void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (closing(a)) {
        set_state(a, VC_ATTACHER_STATE_CLOSED);
        return;
    }
    state_step(a);
}

static void reattach(void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    if (closing(a)) {
        set_state(a, VC_ATTACHER_STATE_CLOSED);
        return;
    }
    // A retry begins at the configured host again and forgets redirects, so a dead redirect target
    // is not tried for ever. When the copy fails the old host stays and the wait starts again.
    char* host = vu_strdup(a->hostname, vp_get_allocator());
    if (host == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to update the dns address");
        set_state(a, VC_ATTACHER_STATE_RETRY_WAIT);
        return;
    }
    vp_free(a->currentHost);
    a->currentHost = host;
    a->currentPort = a->port;
    a->redirects = 0;
    set_state(a, VC_ATTACHER_STATE_DNS);
}

static void close_done(void* userData)
{
    struct vc_attacher* a = (struct vc_attacher*)userData;
    // A timer still waiting would restart the attach after the close was reported.
    vp_event_queue_cancel(&a->pl->eq, a->reattachTimer);
    vc_attacher_close_callback cb = a->closeCb;
    // Taken out first so that it is called once; after vc_attacher_stop there may be no callback
    // at all. Nothing here touches the attacher after the call.
    a->closeCb = nullptr;
    if (cb != nullptr) {
        cb(a->closeCbData);
    }
}

// --- Lifecycle -----------------------------------------------------------------------

vc_error vc_attacher_init(struct vc_attacher* a, struct vp_platform* pl, struct vc_coap_client* coap,
                          struct vc_stun* stun, vc_attacher_event_listener listener, void* listenerData,
                          struct vp_ref* ownerRef)
{
    // Null pointers mark what has not been created yet, which destroy_event relies on after an
    // init that stopped early.
    memset(a, 0, sizeof(*a));
    a->pl = pl;
    a->coap = coap;
    a->stun = stun;
    a->listener = listener;
    a->listenerData = listenerData;
    a->retryWaitMs = VC_ATTACHER_RETRY_WAIT_MS;
    a->accessDeniedWaitMs = VC_ATTACHER_ACCESS_DENIED_WAIT_MS;
    a->state = VC_ATTACHER_STATE_DNS;
    vc_attach_sct_init(&a->sct);
    vu_llist_node_init(&a->keepAliveSendCtx.sendListNode);
    // Set before the steps that can fail, so that vc_attacher_deinit does its work after a partial
    // init too.
    a->initialised = 1;
    vc_error ec = vp_event_queue_create_event(&pl->eq, &reattach, a, &a->reattachTimer);
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &close_done, a, &a->closeDoneEvent);
    }
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &deferred_state_step, a, &a->stateStepEvent);
    }
    if (ec == VC_EC_OK && pl->dtlsCli.vptr != nullptr) {
        ec = pl->dtlsCli.vptr->set_root_certs(&pl->dtlsCli, VC_ATTACH_ROOT_CA);
    }
    if (ec == VC_EC_OK) {
        ec = vc_keep_alive_init(&a->keepAlive, pl, &keep_alive_event, a);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &a->keepAliveSendCtx.ev, &vc_keep_alive_send_done, &a->keepAlive,
                                      ownerRef);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &a->endpointSendCompletion, &endpoint_send_done, a, ownerRef);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &a->dnsCompletion, &dns_done, a, ownerRef);
    }
    if (ec == VC_EC_OK) {
        ec = vc_dns_multi_resolver_init(&a->resolver, pl, ownerRef);
    }
    return ec;
}

static void destroy_event(struct vc_attacher* a, struct vp_event** event)
{
    if (*event != nullptr) {
        vp_event_queue_destroy_event(&a->pl->eq, *event);
        *event = nullptr;
    }
}

void vc_attacher_deinit(struct vc_attacher* a)
{
    if (!a->initialised) {
        return;
    }
    // Marked first so that a callback run during the teardown sees closing and does not go on with
    // the attach.
    a->moduleState = VC_ATTACHER_MODULE_CLOSING;
    vc_keep_alive_stop(&a->keepAlive);
    if (a->udp != nullptr) {
        vc_udp_dispatch_clear_attacher(a->udp);
        a->udp = nullptr;
    }
    if (a->pendingSend != nullptr) {
        // The completion belongs to the DTLS layer's send, so it is resolved while the connection
        // still exists.
        finish_pending_send(a, VC_EC_ABORTED);
    }
    vc_attach_start_abandon(&a->start);
    vc_attach_request_abandon(&a->end);
    if (a->dtls != nullptr) {
        a->pl->dtlsCli.vptr->destroy_connection(a->dtls);
        a->dtls = nullptr;
    }
    vc_attach_sct_deinit(&a->sct);
    destroy_event(a, &a->reattachTimer);
    destroy_event(a, &a->closeDoneEvent);
    destroy_event(a, &a->stateStepEvent);
    vc_keep_alive_deinit(&a->keepAlive);
    vp_completion_event_deinit(&a->keepAliveSendCtx.ev);
    vp_completion_event_deinit(&a->endpointSendCompletion);
    vp_completion_event_deinit(&a->dnsCompletion);
    vc_dns_multi_resolver_deinit(&a->resolver);
    vp_free(a->currentHost);
    a->currentHost = nullptr;
    a->initialised = 0;
}

vc_error vc_attacher_set_app_info(struct vc_attacher* a, const char* version, const char* appName,
                                  const char* appVersion)
{
    if (a->moduleState != VC_ATTACHER_MODULE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    // The pointers are kept, not copied, and are read at each attach-start, so the texts must
    // outlive the attacher's use of them.
    a->version = version;
    a->appName = appName;
    a->appVersion = appVersion;
    return VC_EC_OK;
}

vc_error vc_attacher_set_ids(struct vc_attacher* a, const char* productId, const char* deviceId)
{
    if (a->moduleState != VC_ATTACHER_MODULE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    a->productId = productId;
    a->deviceId = deviceId;
    return VC_EC_OK;
}

vc_error vc_attacher_set_keys(struct vc_attacher* a, const unsigned char* certificate, size_t certificateSize,
                              const unsigned char* privateKey, size_t privateKeySize)
{
    if (a->moduleState != VC_ATTACHER_MODULE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    if (a->pl->dtlsCli.vptr == nullptr) {
        return VC_EC_NOT_SUPPORTED;
    }
    return a->pl->dtlsCli.vptr->set_keys(&a->pl->dtlsCli, certificate, certificateSize, privateKey, privateKeySize);
}

vc_error vc_attacher_start(struct vc_attacher* a, const char* hostname, uint16_t port, struct vc_udp_dispatch* udp)
{
    if (a->moduleState != VC_ATTACHER_MODULE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    // currentHost is an owned copy because a redirect replaces it; hostname stays borrowed and is
    // needed for each reattach and as the name given to DTLS. Out of memory returns before the
    // module is marked running, so start can be called again.
    a->currentHost = vu_strdup(hostname, vp_get_allocator());
    if (a->currentHost == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    a->hostname = hostname;
    a->port = port;
    a->currentPort = port;
    a->redirects = 0;
    a->udp = udp;
    vc_udp_dispatch_set_attacher(udp, &dispatch_packet, a);
    a->moduleState = VC_ATTACHER_MODULE_RUNNING;
    set_state(a, VC_ATTACHER_STATE_DNS);
    return VC_EC_OK;
}

static void begin_close(struct vc_attacher* a)
{
    if (a->moduleState == VC_ATTACHER_MODULE_NOT_STARTED) {
        // Nothing runs yet, but the callback still comes from the event queue and not from inside
        // the caller.
        vp_event_queue_post(&a->pl->eq, a->closeDoneEvent);
        return;
    }
    a->moduleState = VC_ATTACHER_MODULE_CLOSING;
    switch (a->state) {
        case VC_ATTACHER_STATE_DNS:
            VP_LOG_INFO(LOG_MODULE, "Resolving DNS must finish before close can complete. This can take a while");
            break;
        case VC_ATTACHER_STATE_DTLS_ATTACH_REQUEST:
        case VC_ATTACHER_STATE_ATTACHED:
            if (a->dtls != nullptr) {
                close_dtls(a);
            }
            // Without a connection the deferred step ends the close.
            break;
        case VC_ATTACHER_STATE_RETRY_WAIT:
        case VC_ATTACHER_STATE_ACCESS_DENIED_WAIT:
            // Either event may be outstanding: open_dtls enters the retry wait through
            // stateStepEvent before the timer is armed. Left alone, they would run after the
            // close.
            vp_event_queue_cancel(&a->pl->eq, a->reattachTimer);
            vp_event_queue_cancel(&a->pl->eq, a->stateStepEvent);
            set_state(a, VC_ATTACHER_STATE_CLOSED);
            break;
        case VC_ATTACHER_STATE_REDIRECT: break;  // the requested close ends it
        // Already closed, for example by an earlier stop; posting again lets a later async close
        // get its callback.
        case VC_ATTACHER_STATE_CLOSED: vp_event_queue_post(&a->pl->eq, a->closeDoneEvent); break;
        default: break;
    }
}

vc_error vc_attacher_stop(struct vc_attacher* a)
{
    // The call returns before the close is complete; later events carry it to the end.
    vc_keep_alive_stop(&a->keepAlive);
    begin_close(a);
    return VC_EC_OK;
}

void vc_attacher_async_close(struct vc_attacher* a, vc_attacher_close_callback cb, void* userData)
{
    a->closeCb = cb;
    a->closeCbData = userData;
    begin_close(a);
}

vc_error vc_attacher_add_server_connect_token(struct vc_attacher* a, const char* token)
{
    vc_error ec = vc_attach_sct_add(&a->sct, token);
    // In other states the token is only stored and goes up during the next attach. The returned
    // code speaks of storing alone, not of the upload.
    if (ec == VC_EC_OK && a->state == VC_ATTACHER_STATE_ATTACHED && !closing(a)) {
        upload_while_attached(a);
    }
    return ec;
}

void vc_attacher_remove_server_connect_token(struct vc_attacher* a, const char* token)
{
    // The removal comes first in the condition, so it happens in each state; only the upload needs
    // an attached connection.
    if (vc_attach_sct_remove(&a->sct, token) && a->state == VC_ATTACHER_STATE_ATTACHED && !closing(a)) {
        upload_while_attached(a);
    }
}

vc_error vc_attacher_fcm_send(struct vc_attacher* a, struct vc_attach_fcm_notification* notification,
                              vc_attach_fcm_callback cb, void* userData)
{
    // The notification shares the attach connection, so there must be one and the attach sequence
    // must be complete.
    if (a->state != VC_ATTACHER_STATE_ATTACHED || a->dtls == nullptr) {
        return VC_EC_NOT_ATTACHED;
    }
    return vc_attach_fcm_send(notification, a->coap, a->dtls, cb, userData);
}
