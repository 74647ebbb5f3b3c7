/*
 * Runs one STUN analysis at a time and gives its outcome to the requesters that queued up for it.
 * A start resolves the host to IPv4 and then to IPv6 addresses, builds the server list from both
 * and sets up the engine with it. From then on run_engine acts on what the engine asks for: it is
 * entered after the resolve, a finished send, a timeout or a server's packet, and it sends, arms
 * the timer or ends the analysis. The callbacks look at the state first, since a completion can
 * arrive after the analysis has ended. A host has to be set before the first start.
 */
#include "vc_stun.h"

#include "vc_udp_dispatch.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_ip.h>

#include <string.h>

static const char* LOG_MODULE = "stun";

static void run_engine(struct vc_stun* stun);
static void send_completed(vc_error ec, void* userData);
static void resolved_v4(vc_error ec, void* userData);
static void resolved_v6(vc_error ec, void* userData);
static void timer_expired(void* userData);

// The engine hands back the vc_stun it was given as user data in velto_stun_init; that is how this
// function and stun_random reach the platform.
static uint32_t stun_now(void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    return vp_timestamp_now_ms(&stun->pl->timestamp);
}

// Transaction ids from the device random source: a guessable id would let
// anyone on the path forge the device's public endpoint.
static bool stun_random(uint8_t* buffer, uint16_t length, void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    return vp_platform_random(stun->pl, buffer, length) == VC_EC_OK;
}

vc_error vc_stun_init(struct vc_stun* stun, struct vp_platform* pl, const struct velto_common_log* logger,
                      struct vp_ref* ownerRef)
{
    // Zeroing gives the IDLE state and null pointers, which lets vc_stun_deinit clean up after an
    // init that failed half way.
    memset(stun, 0, sizeof(*stun));
    stun->pl = pl;
    vu_llist_init(&stun->waiters);
    stun->sendBuffer = vp_communication_buffer_new(pl);
    if (stun->sendBuffer == nullptr) {
        // initialised is still 0 here, so a later deinit, stop or set_host does nothing.
        return VC_EC_OUT_OF_MEMORY;
    }
    stun->module.getStamp = &stun_now;
    stun->module.log = logger;
    stun->module.random = &stun_random;
    vc_error ec = vp_event_queue_create_event(&pl->eq, &timer_expired, stun, &stun->timer);
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &stun->sendCompletion, &send_completed, stun, ownerRef);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &stun->resolveCompletion, &resolved_v4, stun, ownerRef);
    }
    // Set even when a step above failed: vc_stun_deinit returns at once without it, and the send
    // buffer and the timer would leak.
    stun->initialised = 1;
    if (ec != VC_EC_OK) {
        vc_stun_deinit(stun);
    }
    return ec;
}

void vc_stun_deinit(struct vc_stun* stun)
{
    if (!stun->initialised) {
        return;
    }
    // Waiters still queued are answered before the module goes away.
    vc_stun_stop(stun);
    if (stun->sendBuffer != nullptr) {
        vp_communication_buffer_free(stun->pl, stun->sendBuffer);
        stun->sendBuffer = nullptr;
    }
    if (stun->timer != nullptr) {
        vp_event_queue_destroy_event(&stun->pl->eq, stun->timer);
        stun->timer = nullptr;
    }
    vp_completion_event_deinit(&stun->sendCompletion);
    vp_completion_event_deinit(&stun->resolveCompletion);
    vp_free(stun->host);
    stun->host = nullptr;
    // Cleared last, because vc_stun_stop above would leave the waiters unanswered if it were
    // already 0.
    stun->initialised = 0;
}

// Calls the waiters in the order they were queued, with the error and result that the caller has
// stored beforehand. Each round reads the list from its head again, so no iterator is held across
// a callback.
static void notify(struct vc_stun* stun)
{
    while (!vu_llist_empty(&stun->waiters)) {
        struct vu_llist_iterator it = vu_llist_begin(&stun->waiters);
        struct vc_stun_waiter* waiter = (struct vc_stun_waiter*)vu_llist_get_item(&it);
        // Unlinked before its callback runs, since the callback may free the record that holds the
        // waiter, as the CoAP requester does.
        vu_llist_erase(&it);
        waiter->cb(stun->error, stun->result, waiter->userData);
    }
}

// Ends an analysis with one outcome for everyone waiting. The state is DONE before the waiters are
// called, and a later vc_stun_start_analysis goes from there to a fresh resolve.
static void finish(struct vc_stun* stun, vc_error ec, const struct velto_stun_result* result)
{
    stun->state = VC_STUN_STATE_DONE;
    stun->error = ec;
    stun->result = result;
    if (stun->timer != nullptr) {
        vp_event_queue_cancel(&stun->pl->eq, stun->timer);
    }
    notify(stun);
}

// A resolve or send in flight is not cancelled here; its completion finds the STOPPED state and
// starts nothing more. Only vc_stun_init leaves this state, so no analysis can be started
// afterwards.
void vc_stun_stop(struct vc_stun* stun)
{
    if (!stun->initialised) {
        return;
    }
    // Set before the waiters are called, so that a callback asking for another analysis is refused
    // with VC_EC_ABORTED instead of being added to the list that is being emptied.
    stun->state = VC_STUN_STATE_STOPPED;
    stun->error = VC_EC_ABORTED;
    stun->result = nullptr;
    if (stun->timer != nullptr) {
        vp_event_queue_cancel(&stun->pl->eq, stun->timer);
    }
    notify(stun);
}

// The sockets are borrowed and must stay valid until they are replaced or cleared. Without the
// socket that the engine wants to send on, the analysis ends with VC_EC_UDP_SOCKET_ERROR.
void vc_stun_set_sockets(struct vc_stun* stun, struct vc_udp_dispatch* primary, struct vc_udp_dispatch* secondary)
{
    stun->primary = primary;
    stun->secondary = secondary;
}

void vc_stun_clear_sockets(struct vc_stun* stun)
{
    vc_stun_set_sockets(stun, nullptr, nullptr);
}

// Keeps a copy of the name, so the caller's string may go after the call. A null host clears the
// stored one; a failed allocation has the same effect, and a start then finds no host.
void vc_stun_set_host(struct vc_stun* stun, const char* host, uint16_t port)
{
    if (!stun->initialised) {
        return;
    }
    vp_free(stun->host);
    stun->host = nullptr;
    if (host != nullptr) {
        size_t n = strlen(host);
        // One byte more than the name, zeroed by the allocation, so the n bytes copied below are
        // already terminated.
        stun->host = (char*)vp_calloc(1, n + 1);
        if (stun->host == nullptr) {
            VP_LOG_ERROR(LOG_MODULE, "Out of memory, cannot store the STUN host");
        } else {
            memcpy(stun->host, host, n);
        }
    }
    stun->port = port;
}

// The waiter is linked into the list, not copied, so its record must stay in place until the
// callback. On an error return it has not been linked and remains the caller's to release.
vc_error vc_stun_start_analysis(struct vc_stun* stun, struct vc_stun_waiter* waiter, vc_stun_callback cb,
                                void* userData)
{
    waiter->cb = cb;
    waiter->userData = userData;
    if (stun->state == VC_STUN_STATE_STOPPED) {
        return VC_EC_ABORTED;
    }
    if (stun->host == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Stun analysis started before host was configured");
        return VC_EC_INVALID_STATE;
    }
    VP_LOG_TRACE(LOG_MODULE, "Starting STUN analysis for host: %s", stun->host);
    vu_llist_node_init(&waiter->node);
    vu_llist_append(&stun->waiters, &waiter->node, waiter);
    // A request during a run joins it and shares its outcome. From IDLE or DONE a new resolve
    // begins, so the result of an earlier analysis is not handed out again.
    if (stun->state == VC_STUN_STATE_RESOLVING || stun->state == VC_STUN_STATE_RUNNING) {
        VP_LOG_INFO(LOG_MODULE, "Stun already running, adding callback");
        return VC_EC_OK;
    }
    stun->state = VC_STUN_STATE_RESOLVING;
    stun->resolvedV4Count = 0;
    stun->resolvedV6Count = 0;
    // One completion event serves both lookups in turn. An earlier analysis left it pointing at
    // resolved_v6, so it is set back here.
    vp_completion_event_set_callback(&stun->resolveCompletion, &resolved_v4, stun);
    vp_dns_async_resolve_v4(&stun->pl->dns, stun->host, stun->resolvedV4, VC_STUN_MAX_ADDRESSES_PER_FAMILY,
                            &stun->resolvedV4Count, &stun->resolveCompletion);
    return VC_EC_OK;
}

// A failed IPv4 lookup does not end the analysis: its error is kept and the IPv6 lookup still
// runs, so a host with IPv6 addresses alone can be used. After a stop there is nothing to do, as
// the waiters have been answered.
static void resolved_v4(vc_error ec, void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    if (stun->state == VC_STUN_STATE_STOPPED) {
        return;
    }
    stun->resolveV4Error = ec;
    if (ec != VC_EC_OK) {
        stun->resolvedV4Count = 0;
    }
    vp_completion_event_set_callback(&stun->resolveCompletion, &resolved_v6, stun);
    vp_dns_async_resolve_v6(&stun->pl->dns, stun->host, stun->resolvedV6, VC_STUN_MAX_ADDRESSES_PER_FAMILY,
                            &stun->resolvedV6Count, &stun->resolveCompletion);
}

// Adds one resolved address with the configured port. Two full families make 4 + 4 = 8 entries,
// within the 10 that the array holds; an address beyond its end would be dropped.
static void add_server(struct vc_stun* stun, const struct vp_ip_address* ip)
{
    if (stun->serverCount >= VC_STUN_MAX_SERVERS) {
        return;
    }
    struct velto_stun_endpoint* ep = &stun->servers[stun->serverCount++];
    memset(ep, 0, sizeof(*ep));
    ep->type = ip->type == VP_IPV4 ? VELTO_STUN_ENDPOINT_IPV4 : VELTO_STUN_ENDPOINT_IPV6;
    // An IPv4 address fills only the first 4 bytes; the memset above leaves the rest zero, and
    // send_request later copies all 16.
    memcpy(ep->address, ip->ip, ip->type == VP_IPV4 ? 4 : 16);
    ep->port = stun->port;
}

static void resolved_v6(vc_error ec, void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    if (stun->state == VC_STUN_STATE_STOPPED) {
        stun->error = VC_EC_ABORTED;
        notify(stun);
        return;
    }
    if (ec != VC_EC_OK) {
        stun->resolvedV6Count = 0;
    }
    if (stun->resolvedV4Count == 0 && stun->resolvedV6Count == 0) {
        // With no address from either family, an IPv4 lookup error takes precedence, and the IPv6
        // outcome is reported only if the IPv4 lookup itself succeeded.
        finish(stun, stun->resolveV4Error != VC_EC_OK ? stun->resolveV4Error : ec, nullptr);
        return;
    }
    // Interleaved, so both families are tried early in a sweep.
    stun->serverCount = 0;
    // Two IPv4 addresses and one IPv6 address, for example, give the order v4[0], v6[0], v4[1]. A
    // family that runs out is skipped while the other goes on.
    for (size_t i = 0; i < VC_STUN_MAX_ADDRESSES_PER_FAMILY; i++) {
        if (i < stun->resolvedV4Count && i < VC_STUN_MAX_ADDRESSES_PER_FAMILY) {
            add_server(stun, &stun->resolvedV4[i]);
        }
        if (i < stun->resolvedV6Count && i < VC_STUN_MAX_ADDRESSES_PER_FAMILY) {
            add_server(stun, &stun->resolvedV6[i]);
        }
    }
    // The engine is set up anew for each analysis. The state becomes RUNNING only after that,
    // because the packet and timer paths call into the engine as soon as they see it.
    velto_stun_init(&stun->engine, &stun->module, stun, stun->servers, stun->serverCount);
    velto_stun_async_analyze(&stun->engine, true);
    stun->state = VC_STUN_STATE_RUNNING;
    run_engine(stun);
}

// Sends the engine's next request on the given socket. A missing socket or endpoint ends the whole
// analysis, for all waiters, instead of trying another way.
static void send_request(struct vc_stun* stun, struct vc_udp_dispatch* socket, const char* missingText)
{
    if (socket == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "%s", missingText);
        finish(stun, VC_EC_UDP_SOCKET_ERROR, nullptr);
        return;
    }
    struct velto_stun_endpoint destination;
    if (!velto_stun_get_endpoint(&stun->engine, &destination)) {
        VP_LOG_ERROR(LOG_MODULE, "get endpoint failed");
        finish(stun, VC_EC_NO_VALID_ENDPOINTS, nullptr);
        return;
    }
    uint8_t* buffer = vp_communication_buffer_start(stun->pl, stun->sendBuffer);
    uint16_t capacity = vp_communication_buffer_size(stun->pl, stun->sendBuffer);
    // The request gets at most 512 bytes, even when the platform's buffer is larger.
    if (capacity > VC_STUN_SEND_BUFFER_SIZE) {
        capacity = VC_STUN_SEND_BUFFER_SIZE;
    }
    uint16_t length = velto_stun_get_send_data(&stun->engine, buffer, capacity);
    // Destination and buffer live in the struct rather than on the stack, since the send may still
    // be under way when this function returns.
    memset(&stun->sendDestination, 0, sizeof(stun->sendDestination));
    stun->sendDestination.ip.type = destination.type == VELTO_STUN_ENDPOINT_IPV4 ? VP_IPV4 : VP_IPV6;
    memcpy(stun->sendDestination.ip.ip, destination.address, 16);
    stun->sendDestination.port = destination.port;
    vc_udp_dispatch_async_send_to(socket, &stun->sendDestination, buffer, length, &stun->sendCompletion);
}

// Handles one engine event per call and does not loop; the next call comes from the send
// completion, the timer or a packet.
static void run_engine(struct vc_stun* stun)
{
    if (stun->state != VC_STUN_STATE_RUNNING) {
        return;
    }
    uint32_t event = velto_stun_get_next_event(&stun->engine);
    bool sending = event == STUN_ET_SEND_PRIMARY || event == STUN_ET_SEND_SECONDARY;
    // One request in flight: the next send waits for the completion of this one.
    if (sending && vp_completion_event_is_armed(&stun->sendCompletion)) {
        // Returning loses nothing: send_completed calls run_engine again once the request in
        // flight is done, and the engine is then asked anew.
        return;
    }
    // A wait armed for an earlier event no longer applies once the engine has moved on;
    // STUN_ET_WAIT below arms the timer again with the current timeout.
    vp_event_queue_cancel(&stun->pl->eq, stun->timer);
    switch (event) {
        case STUN_ET_SEND_PRIMARY: send_request(stun, stun->primary, "No primary socket available"); break;
        case STUN_ET_SEND_SECONDARY: send_request(stun, stun->secondary, "No secondary socket available"); break;
        case STUN_ET_WAIT:
            vp_event_queue_post_timed(&stun->pl->eq, stun->timer, velto_stun_get_timeout(&stun->engine));
            break;
        case STUN_ET_NO_EVENT: VP_LOG_TRACE(LOG_MODULE, "event state: STUN_ET_NO_EVENT"); break;
        case STUN_ET_COMPLETED: finish(stun, VC_EC_OK, velto_stun_get_result(&stun->engine)); break;
        case STUN_ET_FAILED: finish(stun, VC_EC_UNKNOWN, nullptr); break;
        default: VP_LOG_ERROR(LOG_MODULE, "Found invalid event state %u", event); break;
    }
}

// The outcome of the send is ignored: a request that did not go out is treated like one lost on
// the way, and the engine decides what comes next.
static void send_completed(vc_error, void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    if (stun->state != VC_STUN_STATE_RUNNING) {
        VP_LOG_TRACE(LOG_MODULE, "Ignoring stun send completion since no analysis is running");
        return;
    }
    run_engine(stun);
}

static void timer_expired(void* userData)
{
    struct vc_stun* stun = (struct vc_stun*)userData;
    if (stun->state != VC_STUN_STATE_RUNNING) {
        VP_LOG_TRACE(LOG_MODULE, "Ignoring stun timeout since no analysis is running");
        return;
    }
    velto_stun_handle_timeout(&stun->engine);
    run_engine(stun);
}

// Family, port and address must all match an entry of the current server list. The mapped form is
// turned back into plain IPv4 first; otherwise the answer of an IPv4 server would be compared as
// IPv6 and dropped.
static bool is_server(const struct vc_stun* stun, const struct vp_udp_endpoint* from)
{
    // The dual-stack sockets report IPv4 senders in their mapped form.
    struct vp_udp_endpoint plain = *from;
    if (from->ip.type == VP_IPV6 && vu_ip_is_v4_mapped(&from->ip)) {
        vu_ip_convert_v4_mapped_to_v4(&from->ip, &plain.ip);
    }
    const struct vp_udp_endpoint* source = &plain;
    for (uint8_t i = 0; i < stun->serverCount; i++) {
        const struct velto_stun_endpoint* server = &stun->servers[i];
        bool v4 = server->type == VELTO_STUN_ENDPOINT_IPV4;
        if ((source->ip.type == VP_IPV4) == v4 && source->port == server->port &&
            memcmp(source->ip.ip, server->address, v4 ? 4 : 16) == 0) {
            return true;
        }
    }
    return false;
}

void vc_stun_handle_packet(struct vc_stun* stun, const struct vp_udp_endpoint* source, const uint8_t* data,
                           uint16_t length)
{
    if (!stun->initialised || stun->state == VC_STUN_STATE_STOPPED) {
        VP_LOG_ERROR(LOG_MODULE, "Stun packet received for deinitialized stun context");
        return;
    }
    // Until RUNNING the engine is not set up for this analysis, and after DONE a late answer can
    // no longer change the outcome.
    if (stun->state != VC_STUN_STATE_RUNNING) {
        VP_LOG_TRACE(LOG_MODULE, "Ignoring stun packet since no analysis is running");
        return;
    }
    if (!is_server(stun, source)) {
        VP_LOG_TRACE(LOG_MODULE, "Ignoring stun packet from an endpoint which is not a queried stun server");
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "Stun handling packet");
    velto_stun_handle_packet(&stun->engine, data, length);
    run_engine(stun);
}

// Returns 0 when no primary socket is set, so callers have to expect that value.
uint16_t vc_stun_get_local_port(struct vc_stun* stun)
{
    if (stun->primary == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "No primary socket available");
        return 0;
    }
    return vc_udp_dispatch_get_local_port(stun->primary);
}
