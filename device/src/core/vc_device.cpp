/*
 * Assembles the device from its modules and takes it through start and shutdown. vc_device_init
 * sets up the modules one after another, and several of them share core->ref, whose count shows at
 * teardown whether work is still outstanding. vc_device_start checks the identity, keys the hashes
 * and begins a chain of three socket binds; each completion handler starts the next bind, and the
 * last one connects the packet consumers, starts receiving and reports to the start callback.
 * vc_device_close goes through connections, attacher and sockets in that order, while
 * vc_device_stop does not wait for any of them. Both set core->state to STOPPED, which the bind
 * handlers test first, so a shutdown during the binds ends the chain.
 */
#include "vc_device.h"

#include "vc_client_connection.h"
#include "vc_version.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>

#include <stdio.h>
#include <string.h>

static const char* LOG_MODULE = "device";

// The bind chain in order: p2p, local, secondary. Each handler names the one after it, so they are
// declared ahead of their definitions.
static void bind_p2p_done(vc_error ec, void* userData);
static void bind_local_done(vc_error ec, void* userData);
static void bind_secondary_done(vc_error ec, void* userData);

// Levels of the protocol engines mapped to device severities; false for a
// level that has none.
static bool severity_of(int level, uint32_t* severity)
{
    // The default case leaves *severity unset, so callers must test the result before they read
    // it.
    switch (level) {
        case VELTO_COMMON_LOG_LEVEL_ERROR: *severity = VP_LOG_SEVERITY_ERROR; return true;
        case VELTO_COMMON_LOG_LEVEL_WARN: *severity = VP_LOG_SEVERITY_WARN; return true;
        case VELTO_COMMON_LOG_LEVEL_INFO: *severity = VP_LOG_SEVERITY_INFO; return true;
        case VELTO_COMMON_LOG_LEVEL_TRACE: *severity = VP_LOG_SEVERITY_TRACE; return true;
        default: return false;
    }
}

// Accepts exactly the levels that common_log would write; both rest on severity_of and
// vp_log_enabled.
static bool common_log_keeps(void*, int level)
{
    uint32_t severity;
    return severity_of(level, &severity) && vp_log_enabled(severity);
}

static void common_log(void*, int level, const char* module, const char* file, int line, const char* fmt,
                       va_list args)
{
    uint32_t severity;
    if (!severity_of(level, &severity) || !vp_log_enabled(severity)) {
        return;
    }
    // Messages longer than 255 characters are cut, as vsnprintf keeps the last byte for the
    // terminator.
    char message[256];
    vsnprintf(message, sizeof(message), fmt, args);
    // The text is already formatted, so it goes through "%s"; passed as the format itself, a
    // percent sign in it would be read as a conversion.
    vp_log(severity, module, line, file, "%s", message);
}

// The services send on a client connection through this.
static vc_error send_to_client_connection(struct vc_client_connection* peer, struct vp_dtls_send_context* send, void*)
{
    return vc_client_connection_async_send_data(peer, send);
}

// Shared by the CoAP server and the stream manager. The null user data matches the unused last
// parameter of send_to_client_connection.
static const struct vc_sender CLIENT_CONNECTION_SENDER = {&send_to_client_connection, nullptr};

// A client connection can be without a connection object; it then counts as not authenticated
// instead of being dereferenced.
static bool client_connection_authenticated(struct vc_client_connection* peer)
{
    return peer->connection != nullptr && vc_connection_is_password_authenticated(peer->connection);
}

static void emit_connection_event(uint64_t connectionRef, uint32_t event, void* userData)
{
    vc_device_emit_connection_event((struct vc_device*)userData, connectionRef, event);
}

// The consumers of the 0xF0 and 0xF1 packets of a socket.
static void client_connection_packet(void* consumer, struct vc_udp_dispatch* dispatcher,
                                     const struct vp_udp_endpoint* ep, uint8_t* buffer, uint16_t bufferSize)
{
    vc_client_connection_dispatch_handle_packet((struct vc_client_connection_dispatch*)consumer, dispatcher, ep,
                                                buffer, bufferSize);
}

static void stun_packet(void* consumer, struct vc_udp_dispatch*, const struct vp_udp_endpoint* ep, uint8_t* buffer,
                        uint16_t bufferSize)
{
    vc_stun_handle_packet((struct vc_stun*)consumer, ep, buffer, bufferSize);
}

// The consumer here is the whole device, not one module as in the two functions above, because
// handling the packet takes both the rendezvous module and the client connection dispatch.
static void rendezvous_packet(void* consumer, struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                              uint8_t* buffer, uint16_t bufferSize)
{
    struct vc_device* core = (struct vc_device*)consumer;
    vc_rendezvous_handle_packet(&core->rendezvous, dispatcher, &core->clientConnectionDispatch, ep, buffer,
                                bufferSize);
}

// Each step runs only while ec is still VC_EC_OK, so the first failure skips the remaining modules
// and reaches the single cleanup at the end. A failed call has already run vc_device_deinit and
// leaves initialised at 0.
vc_error vc_device_init(struct vc_device* core, struct vp_platform* pl)
{
    // Cleanup after a partial init depends on this: the modules that were not reached are handed
    // to their deinit functions as zeroed memory.
    memset(core, 0, sizeof(*core));
    core->pl = pl;
    core->localPort = 5592;
    core->p2pPort = 5593;
    core->serverPort = 443;
    velto_common_log_init(&core->commonLogger, &common_log, core);
    velto_common_log_set_filter(&core->commonLogger, &common_log_keeps);
    // Set up ahead of the modules, which receive its address below.
    vp_ref_init(&core->ref, &pl->lifetime, nullptr);
    vu_llist_init(&core->connectionEventsListeners);
    vu_llist_init(&core->deviceEventsListeners);
    vu_string_set_init(&core->mdnsSubtypes, vp_get_allocator());
    vu_string_map_init(&core->mdnsTxtItems, vp_get_allocator());
    // Set before the first step that can fail; otherwise vc_device_deinit would return at once and
    // leave the earlier steps allocated.
    core->initialised = 1;

    vc_error ec = vc_udp_dispatch_init(&core->udp, pl, &vc_device_emit_device_event, core, &core->ref);
    if (ec == VC_EC_OK) {
        ec = vc_udp_dispatch_init(&core->secondaryUdp, pl, &vc_device_emit_device_event, core, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vc_udp_dispatch_init(&core->localUdp, pl, &vc_device_emit_device_event, core, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = pl->dtlsSrv.vptr->create_context(pl, &core->dtlsServer);
        if (ec != VC_EC_OK) {
            // Whatever a failed create_context left in the pointer is discarded, so that
            // vc_device_deinit does not free it.
            core->dtlsServer = nullptr;
        }
    }
    if (ec == VC_EC_OK) {
        ec = vc_coap_server_init(&core->coapServer, pl, &core->commonLogger, &CLIENT_CONNECTION_SENDER, &core->ref);
        vc_coap_server_set_peer_authenticated(&core->coapServer, &client_connection_authenticated);
    }
    if (ec == VC_EC_OK) {
        ec = vc_coap_client_init(&core->coapClient, pl, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vc_attacher_init(&core->attacher, pl, &core->coapClient, &core->stun, &vc_device_emit_device_event,
                              core, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vc_rendezvous_init(&core->rendezvous, pl, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vc_rendezvous_coap_init(&core->rendezvousCoap, &core->coapServer, &core->rendezvous);
    }
    if (ec == VC_EC_OK) {
        ec = vc_stun_init(&core->stun, pl, &core->commonLogger, &core->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vc_stun_coap_init(&core->stunCoap, pl, &core->coapServer, &core->stun);
    }
    if (ec == VC_EC_OK) {
        ec = vc_pwd_auth_init(&core->pwdAuth, pl);
    }
    if (ec == VC_EC_OK) {
        ec = vc_pwd_auth_coap_init(&core->pwdAuth, &core->coapServer);
    }
    if (ec == VC_EC_OK) {
        // Keyed at the start, from the random source (vc_device_start).
        const uint8_t hashKey[16] = {0};
        ec = vc_connections_init(&core->connections, core->fingerprint, &core->localUdp, &emit_connection_event, core,
                                 hashKey);
        if (ec != VC_EC_OK) {
            VP_LOG_ERROR(LOG_MODULE, "vc_device failed init connections. %s", vc_error_message(ec));
        }
    }
    if (ec == VC_EC_OK) {
        ec = vc_client_connection_dispatch_init(&core->clientConnectionDispatch, pl, &core->connections,
                                                core->dtlsServer, &core->coapServer, &core->streamManager, &core->ref);
        if (ec != VC_EC_OK) {
            VP_LOG_ERROR(LOG_MODULE, "vc_device failed init client connection dispatch. %s", vc_error_message(ec));
        }
    }
    if (ec == VC_EC_OK) {
        ec = vc_stream_manager_init(&core->streamManager, pl, &core->commonLogger, &CLIENT_CONNECTION_SENDER,
                                    &core->ref);
    }
    if (ec == VC_EC_OK) {
        // One completion event serves all three binds. It has no callback yet; each bind sets its
        // own just before it starts, which works because the binds never overlap.
        ec = vp_completion_event_init(&pl->eq, &core->socketBoundCompletion, nullptr, nullptr, &core->ref);
    }
    if (ec != VC_EC_OK) {
        vc_device_deinit(core);
    }
    return ec;
}

void vc_device_deinit(struct vc_device* core)
{
    // Makes a second call harmless, also the one that follows a failed vc_device_init. The struct
    // must have been zeroed or initialised before, since this flag is read first.
    if (!core->initialised) {
        return;
    }
    struct vp_platform* pl = core->pl;
    // The service is withdrawn while the platform pointer and the published names are still there;
    // both the subtypes and the instance name are freed further down.
    if (core->mdnsPublished) {
        vp_mdns_unpublish_service(&pl->mdns);
        core->mdnsPublished = 0;
    }
    // Users go before what they use: the CoAP handlers before the CoAP server, the client
    // connection dispatch before the DTLS server context it was given, and the socket dispatchers
    // after the modules that send through them.
    vc_pwd_auth_coap_deinit(&core->pwdAuth);
    vc_pwd_auth_deinit(&core->pwdAuth);
    vc_stream_manager_deinit(&core->streamManager);
    vc_client_connection_dispatch_deinit(&core->clientConnectionDispatch);
    vc_connections_deinit(&core->connections);
    vc_stun_coap_deinit(&core->stunCoap);
    vc_stun_deinit(&core->stun);
    vc_rendezvous_coap_deinit(&core->rendezvousCoap);
    vc_rendezvous_deinit(&core->rendezvous);
    vc_attacher_deinit(&core->attacher);
    vc_coap_client_deinit(&core->coapClient);
    vc_coap_server_deinit(&core->coapServer);
    if (core->dtlsServer != nullptr) {
        pl->dtlsSrv.vptr->free_context(core->dtlsServer);
        core->dtlsServer = nullptr;
    }
    vu_string_set_deinit(&core->mdnsSubtypes);
    vu_string_map_deinit(&core->mdnsTxtItems);
    vp_free(core->mdnsInstanceName);
    core->mdnsInstanceName = nullptr;
    vc_udp_dispatch_deinit(&core->udp);
    vc_udp_dispatch_deinit(&core->secondaryUdp);
    vc_udp_dispatch_deinit(&core->localUdp);
    vp_completion_event_deinit(&core->socketBoundCompletion);
    // The count starts at 1 for the device itself. Anything else at this point means that a module
    // still holds a reference, and its completion would later touch memory that the caller is
    // about to release.
    if (core->ref.count != 1) {
        vp_ref_violation("device deinitialized while operations of its modules are outstanding");
    }
    vp_ref_drop(&core->ref);
    vp_free(core->productId);
    vp_free(core->deviceId);
    vp_free(core->appName);
    vp_free(core->appVersion);
    vp_free(core->hostname);
    core->productId = core->deviceId = core->appName = core->appVersion = core->hostname = nullptr;
    core->initialised = 0;
}

// Shared by the text settings, which can change only before the start. The old value is freed
// before the copy is made, so text must not point at the field's current value, and after
// VC_EC_OUT_OF_MEMORY the field is null rather than unchanged. For the product or device id,
// vc_device_start then refuses to run.
static vc_error replace_text(struct vc_device* core, char** field, const char* text)
{
    if (core->state != VC_DEVICE_STATE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    vp_free(*field);
    *field = vu_strdup(text, vp_get_allocator());
    return *field == nullptr ? VC_EC_OUT_OF_MEMORY : VC_EC_OK;
}

vc_error vc_device_set_product_id(struct vc_device* core, const char* productId)
{
    return replace_text(core, &core->productId, productId);
}

vc_error vc_device_set_device_id(struct vc_device* core, const char* deviceId)
{
    return replace_text(core, &core->deviceId, deviceId);
}

vc_error vc_device_set_server_url(struct vc_device* core, const char* serverUrl)
{
    return replace_text(core, &core->hostname, serverUrl);
}

vc_error vc_device_set_app_name(struct vc_device* core, const char* name)
{
    return replace_text(core, &core->appName, name);
}

vc_error vc_device_set_keys(struct vc_device* core, const unsigned char* certificate, size_t certificateSize,
                            const unsigned char* privateKey, size_t privateKeySize, const uint8_t* fingerprint)
{
    // Exactly 32 bytes are read. The copy is made before the steps that can fail, so an error
    // return still leaves the new fingerprint in place.
    memcpy(core->fingerprint, fingerprint, 32);
    vc_error ec = vc_attacher_set_keys(&core->attacher, certificate, certificateSize, privateKey, privateKeySize);
    // An attacher that reports VC_EC_NOT_SUPPORTED does not end the call: the DTLS server needs
    // the same key pair for client connections, with or without attaching.
    if (ec != VC_EC_OK && ec != VC_EC_NOT_SUPPORTED) {
        return ec;
    }
    return core->pl->dtlsSrv.vptr->init_context(core->dtlsServer, certificate, certificateSize, privateKey,
                                                privateKeySize);
}

// Reads the port from the bound socket, so it is called only after the local bind has completed,
// either at the end of the chain or when republishing.
static void publish_mdns(struct vc_device* core)
{
    vp_mdns_publish_service(&core->pl->mdns, vc_udp_dispatch_get_local_port(&core->localUdp), core->mdnsInstanceName,
                            &core->mdnsSubtypes, &core->mdnsTxtItems);
}

// Before the first publication there is nothing to replace; items added until then are picked up
// by publish_mdns itself. Later changes need the service withdrawn and announced again.
static void republish_mdns(struct vc_device* core)
{
    if (!core->mdnsPublished) {
        return;
    }
    vp_mdns_unpublish_service(&core->pl->mdns);
    publish_mdns(core);
}

vc_error vc_device_enable_mdns(struct vc_device* core)
{
    if (core->pl->mdns.vptr == nullptr) {
        return VC_EC_NOT_IMPLEMENTED;
    }
    if (core->state != VC_DEVICE_STATE_NOT_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    // Only records the wish. The service is published once the sockets are bound, because it has
    // to carry the local port.
    core->enableMdns = 1;
    return VC_EC_OK;
}

vc_error vc_device_mdns_add_subtype(struct vc_device* core, const char* subtype)
{
    if (core->pl->mdns.vptr == nullptr) {
        return VC_EC_NOT_IMPLEMENTED;
    }
    // A subtype is one DNS label; the answer builder could not write a longer one.
    if (strlen(subtype) == 0 || strlen(subtype) > 63) {
        return VC_EC_INVALID_ARGUMENT;
    }
    if (!vu_string_set_add(&core->mdnsSubtypes, subtype)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    republish_mdns(core);
    return VC_EC_OK;
}

vc_error vc_device_mdns_add_txt_item(struct vc_device* core, const char* key, const char* value)
{
    if (core->pl->mdns.vptr == nullptr) {
        return VC_EC_NOT_IMPLEMENTED;
    }
    // One TXT string holds the key, "=" and the value in at most 255 bytes; a
    // longer item would silence every answer, so it is refused here.
    if (strlen(key) + 1 + strlen(value) > 255) {
        return VC_EC_INVALID_ARGUMENT;
    }
    // An existing key is removed first, so adding the same key again replaces its value. If the
    // insert then fails, the old value is gone as well. The length test above counts the equals
    // sign: a 9-byte key leaves room for a value of 245 bytes, since 9 + 1 + 245 = 255.
    vu_string_map_erase(&core->mdnsTxtItems, key);
    struct vu_llist_iterator it = vu_string_map_insert(&core->mdnsTxtItems, key, value);
    if (vu_string_map_is_end(&it)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    republish_mdns(core);
    return VC_EC_OK;
}

vc_error vc_device_add_server_connect_token(struct vc_device* core, const char* token)
{
    return vc_attacher_add_server_connect_token(&core->attacher, token);
}

vc_error vc_device_remove_server_connect_token(struct vc_device* core, const char* token)
{
    vc_attacher_remove_server_connect_token(&core->attacher, token);
    return VC_EC_OK;
}

// Reports the end of a bind chain to whoever is waiting. Both callbacks are read and cleared
// before either is called, so a callback that sets a new one does not have it wiped, and neither
// is called twice. The closer hears before the starter, with the same code.
static void call_pending_callbacks(struct vc_device* core, vc_error ec)
{
    vc_device_callback closeCb = core->closeCb;
    void* closeData = core->closeCbUserData;
    vc_device_callback startCb = core->startCb;
    void* startData = core->startCbUserData;
    core->closeCb = nullptr;
    core->startCb = nullptr;
    if (closeCb != nullptr) {
        closeCb(ec, closeData);
    }
    if (startCb != nullptr) {
        startCb(ec, startData);
    }
}

// Connection ids, CoAP message ids and tokens are the clients' to choose,
// and the device finds them through hashes: keyed with a secret of this
// device, so that no client can pick values that share a bucket. Without a
// random source there is no secret, and the device does not start.
static vc_error key_client_chosen_hashes(struct vc_device* core)
{
    uint8_t keys[32];
    vc_error ec = vp_platform_random(core->pl, keys, sizeof(keys));
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot start: the random source failed (%s), and the hashes of the ids clients "
                     "choose need a random key", vc_error_message(ec));
        return ec;
    }
    // The 32 random bytes are split into two separate keys: bytes 0 to 15 for the connection index
    // and bytes 16 to 31 for the CoAP server.
    if (!vc_connection_index_set_key(&core->connections.index, keys)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vc_coap_server_set_hash_key(&core->coapServer, keys + 16);
    return VC_EC_OK;
}

// Errors found before the first bind are only returned, and cb is not called for them, because it
// is stored after the last check. VC_EC_OK means that binding has begun; the outcome then arrives
// through cb, as VC_EC_OK, VC_EC_STOPPED or the error of the bind that failed.
vc_error vc_device_start(struct vc_device* core, const char* defaultHostSuffix, vc_device_callback cb, void* userData)
{
    VP_LOG_INFO(LOG_MODULE, "Starting Velto Device");
    if (core->productId == nullptr || core->deviceId == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Missing deviceId or productdId");
        return VC_EC_INVALID_STATE;
    }
    // Comes before any socket is bound, so no client packet is handled until the random keys are
    // in place.
    vc_error keyed = key_client_chosen_hashes(core);
    if (keyed != VC_EC_OK) {
        return keyed;
    }
    // Only a device told where its attach service is attaches: a device
    // without one stays reachable on the local network alone.
    core->serverConfigured = core->hostname != nullptr;
    // serverConfigured has to be settled before this block, since afterwards hostname is set in
    // either case and no longer tells whether a host was named. The extra byte in length is for
    // the terminator: an 11-character product id and a 20-character suffix take 32 bytes.
    if (core->hostname == nullptr) {
        size_t length = strlen(core->productId) + strlen(defaultHostSuffix) + 1;
        core->hostname = (char*)vp_calloc(1, length);
        if (core->hostname == nullptr) {
            return VC_EC_OUT_OF_MEMORY;
        }
        snprintf(core->hostname, length, "%s%s", core->productId, defaultHostSuffix);
    }
    struct vu_llist_iterator it = vu_string_map_insert(&core->mdnsTxtItems, "productid", core->productId);
    if (vu_string_map_is_end(&it)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    it = vu_string_map_insert(&core->mdnsTxtItems, "deviceid", core->deviceId);
    if (vu_string_map_is_end(&it)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    char instance[64];
    size_t productLength = strlen(core->productId);
    size_t deviceLength = strlen(core->deviceId);
    // The name is product id, hyphen, device id. With 62 characters in the two ids it is 63 long
    // and fills the buffer exactly with its terminator; 63 characters in the ids are refused. A
    // DNS label has the same limit of 63 bytes.
    if (productLength + deviceLength + 1 >= sizeof(instance)) {
        return VC_EC_INVALID_STATE;
    }
    memcpy(instance, core->productId, productLength);
    instance[productLength] = '-';
    memcpy(instance + productLength + 1, core->deviceId, deviceLength);
    instance[productLength + 1 + deviceLength] = '\0';
    // The instance name doubles as a subtype, so that a browser on the local network can ask for
    // this one device.
    if (!vu_string_set_add(&core->mdnsSubtypes, instance)) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vp_free(core->mdnsInstanceName);
    core->mdnsInstanceName = vu_strdup(instance, vp_get_allocator());
    if (core->mdnsInstanceName == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    // Set before the first bind: vc_device_close accepts calls from here on, and the bind handlers
    // can recognise a stop that came in between.
    core->state = VC_DEVICE_STATE_STARTED;
    vc_attacher_set_app_info(&core->attacher, vc_version(), core->appName, core->appVersion);
    vc_attacher_set_ids(&core->attacher, core->productId, core->deviceId);
    core->startCb = cb;
    core->startCbUserData = userData;
    // The callback must be in place before the bind is started, as the completion event carries no
    // other record of what comes next.
    vp_completion_event_set_callback(&core->socketBoundCompletion, &bind_p2p_done, core);
    vc_udp_dispatch_async_bind_port(&core->udp, core->p2pPort, &core->socketBoundCompletion);
    return VC_EC_OK;
}

// Every bind handler calls this before it looks at its own result, so a stop wins over both
// success and failure of the bind. Returns true when the chain has ended and the handler must
// return without starting anything more.
static bool stopped_while_binding(struct vc_device* core)
{
    if (core->state != VC_DEVICE_STATE_STOPPED) {
        return false;
    }
    call_pending_callbacks(core, VC_EC_STOPPED);
    return true;
}

// Leaves the device in STOPPED, so a later vc_device_close returns VC_EC_INVALID_STATE rather than
// waiting for modules that were never started.
static void bind_failed(struct vc_device* core, vc_error ec)
{
    core->state = VC_DEVICE_STATE_STOPPED;
    call_pending_callbacks(core, ec);
}

static void bind_p2p_done(vc_error ec, void* userData)
{
    struct vc_device* core = (struct vc_device*)userData;
    if (stopped_while_binding(core)) {
        return;
    }
    if (ec != VC_EC_OK) {
        if (ec == VC_EC_ADDRESS_IN_USE) {
            VP_LOG_ERROR(LOG_MODULE, "The p2p socket could not be bound to the port %d", core->p2pPort);
        } else {
            VP_LOG_ERROR(LOG_MODULE, "vc_device failed to bind primary UDP socket, error: %s - Velto device not started!",
                         vc_error_message(ec));
        }
        bind_failed(core, ec);
        return;
    }
    vp_completion_event_set_callback(&core->socketBoundCompletion, &bind_local_done, core);
    vc_udp_dispatch_async_bind_port(&core->localUdp, core->localPort, &core->socketBoundCompletion);
}

static void bind_local_done(vc_error ec, void* userData)
{
    struct vc_device* core = (struct vc_device*)userData;
    if (core->state == VC_DEVICE_STATE_STOPPED) {
        VP_LOG_TRACE(LOG_MODULE, "Device state STOPPED while binding local socket");
    }
    if (stopped_while_binding(core)) {
        return;
    }
    if (ec != VC_EC_OK) {
        if (ec == VC_EC_ADDRESS_IN_USE) {
            VP_LOG_ERROR(LOG_MODULE, "The local socket could not be bound to the port %d", core->localPort);
        } else {
            VP_LOG_ERROR(LOG_MODULE, "vc_device failed to bind local UDP socket. Error: %s", vc_error_message(ec));
        }
        bind_failed(core, ec);
        return;
    }
    vp_completion_event_set_callback(&core->socketBoundCompletion, &bind_secondary_done, core);
    // Port 0 asks for no particular port, so unlike the other two binds this one cannot collide
    // with a fixed number.
    vc_udp_dispatch_async_bind_port(&core->secondaryUdp, 0, &core->socketBoundCompletion);
}

// Does more than its name says: it is the last step of every successful start, with or without
// mDNS. It connects the consumers to the three sockets, starts receiving on them and reports
// success. The p2p socket takes client connection, rendezvous and STUN packets, the local socket
// the first two, and the secondary socket only STUN.
static void vc_device_start_mdns(struct vc_device* core)
{
    vc_udp_dispatch_set_client_connection_dispatch(&core->udp, &client_connection_packet,
                                                   &core->clientConnectionDispatch);
    vc_udp_dispatch_set_rendezvous(&core->udp, &rendezvous_packet, core);
    vc_rendezvous_set_default_socket(&core->rendezvous, &core->udp);
    if (core->serverConfigured) {
        // A failure here is logged and not passed on: the device still starts and can be reached
        // over the local socket.
        vc_error ec = vc_attacher_start(&core->attacher, core->hostname, core->serverPort, &core->udp);
        if (ec != VC_EC_OK) {
            VP_LOG_ERROR(LOG_MODULE, "The attacher did not start: %s", vc_error_message(ec));
        }
    } else {
        VP_LOG_INFO(LOG_MODULE, "No attach server configured, the device does not attach");
    }
    vc_udp_dispatch_start_recv(&core->udp);

    vc_udp_dispatch_set_client_connection_dispatch(&core->localUdp, &client_connection_packet,
                                                   &core->clientConnectionDispatch);
    vc_udp_dispatch_set_rendezvous(&core->localUdp, &rendezvous_packet, core);
    vc_udp_dispatch_start_recv(&core->localUdp);

    if (core->enableMdns) {
        if (core->pl->mdns.vptr != nullptr) {
            VP_LOG_TRACE(LOG_MODULE, "Local socket bound, starting mdns on %d",
                         vc_udp_dispatch_get_local_port(&core->localUdp));
            publish_mdns(core);
            // From here on republish_mdns acts on changes, and vc_device_deinit knows that it has
            // to withdraw the service.
            core->mdnsPublished = 1;
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Missing mdns module, not publishing the mdns service");
        }
    }
    // STUN needs both sockets bound, which is why it is set up only at the end of the chain.
    vc_stun_set_sockets(&core->stun, &core->udp, &core->secondaryUdp);
    vc_udp_dispatch_set_stun(&core->udp, &stun_packet, &core->stun);
    vc_udp_dispatch_set_stun(&core->secondaryUdp, &stun_packet, &core->stun);
    vc_udp_dispatch_start_recv(&core->secondaryUdp);
    call_pending_callbacks(core, VC_EC_OK);
}

static void bind_secondary_done(vc_error ec, void* userData)
{
    struct vc_device* core = (struct vc_device*)userData;
    if (stopped_while_binding(core)) {
        return;
    }
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "vc_device failed to create secondary stun UDP socket. %s", vc_error_message(ec));
        bind_failed(core, ec);
        return;
    }
    vc_device_start_mdns(core);
}

static void abort_sockets(struct vc_device* core)
{
    vc_udp_dispatch_abort(&core->udp);
    vc_udp_dispatch_abort(&core->localUdp);
    vc_udp_dispatch_abort(&core->secondaryUdp);
}

// The attacher has detached (or, without an attacher, at once).
static void attacher_closed(struct vc_device* core)
{
    abort_sockets(core);
    // Taken and cleared before the call. After a close during the binds, a bind handler can still
    // run and call whatever closeCb holds, so leaving it set would report the close twice. A
    // waiting start callback is not touched here; that bind handler reports it.
    vc_device_callback cb = core->closeCb;
    void* data = core->closeCbUserData;
    core->closeCb = nullptr;
    if (cb != nullptr) {
        cb(VC_EC_OK, data);
    }
}

static void attacher_close_done(void* userData)
{
    attacher_closed((struct vc_device*)userData);
}

// Second stage of the close. The attacher was started on the p2p socket, so the sockets stay open
// until it is done and attacher_closed aborts them.
static void connections_closed(void* userData)
{
    struct vc_device* core = (struct vc_device*)userData;
    vc_attacher_async_close(&core->attacher, &attacher_close_done, core);
}

// The state changes before the connections are closed, so that a bind handler running in the
// meantime sees the stop. Only a STARTED device can be closed, hence a second call gets
// VC_EC_INVALID_STATE and its callback is not kept.
vc_error vc_device_close(struct vc_device* core, vc_device_callback cb, void* userData)
{
    if (core->state != VC_DEVICE_STATE_STARTED) {
        return VC_EC_INVALID_STATE;
    }
    core->closeCb = cb;
    core->closeCbUserData = userData;
    core->state = VC_DEVICE_STATE_STOPPED;
    // VC_EC_STOPPED is taken to mean that there is nothing to wait for, so the next stage is run
    // directly from here.
    if (vc_connections_async_close(&core->connections, &connections_closed, core) == VC_EC_STOPPED) {
        connections_closed(core);
    }
    return VC_EC_OK;
}

// The immediate way down, with no state check and no callback of its own. If it comes during the
// binds, the pending bind handler finds STOPPED and calls the waiting callbacks with
// VC_EC_STOPPED.
void vc_device_stop(struct vc_device* core)
{
    core->state = VC_DEVICE_STATE_STOPPED;
    vc_attacher_stop(&core->attacher);
    vc_coap_client_stop(&core->coapClient);
    vc_stun_stop(&core->stun);
    // STUN and, below, rendezvous hold pointers to the sockets, which are taken away from them
    // around the abort.
    vc_stun_clear_sockets(&core->stun);
    abort_sockets(core);
    vc_rendezvous_set_default_socket(&core->rendezvous, nullptr);
    vc_connections_async_close(&core->connections, nullptr, nullptr);
}

// Links the caller's own record and allocates nothing. The record must stay in place until it is
// removed, and it can be in one list at a time because it has a single node.
static void add_events_listener(struct vu_llist* listeners, struct vc_device_events_listener* listener,
                                vc_device_event_callback cb, void* userData)
{
    listener->cb = cb;
    listener->userData = userData;
    vu_llist_append(listeners, &listener->eventListenersNode, listener);
}

// Listeners are called one after another in the order they were added, on the stack of whoever
// emits the event.
static void emit_event(struct vu_llist* listeners, uint64_t connectionRef, uint32_t event)
{
    VU_LLIST_FOREACH(struct vc_device_events_listener, listener, listeners) {
        listener->cb(connectionRef, event, listener->userData);
    }
}

void vc_device_add_connection_events_listener(struct vc_device* core, struct vc_device_events_listener* listener,
                                              vc_device_event_callback cb, void* userData)
{
    add_events_listener(&core->connectionEventsListeners, listener, cb, userData);
}

void vc_device_add_device_events_listener(struct vc_device* core, struct vc_device_events_listener* listener,
                                          vc_device_event_callback cb, void* userData)
{
    add_events_listener(&core->deviceEventsListeners, listener, cb, userData);
}

// Works from the node alone, so it needs neither the device nor the kind of event the listener was
// added for.
void vc_device_remove_events_listener(struct vc_device_events_listener* listener)
{
    vu_llist_erase_node(&listener->eventListenersNode);
}

void vc_device_emit_connection_event(struct vc_device* core, uint64_t connectionRef, uint32_t event)
{
    emit_event(&core->connectionEventsListeners, connectionRef, event);
}

// The parameter order follows the callback type that the socket dispatchers and the attacher
// expect, so the function can be handed to them directly. Device events carry connection reference
// 0.
void vc_device_emit_device_event(uint32_t event, void* core)
{
    emit_event(&((struct vc_device*)core)->deviceEventsListeners, 0, event);
}

struct vc_connection* vc_device_connection_from_ref(struct vc_device* core, uint64_t ref)
{
    return vc_connections_connection_from_ref(&core->connections, ref);
}
