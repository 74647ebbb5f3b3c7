/*
 * Announces one service over mDNS on an IPv4 and an IPv6 socket, answers queries for it and
 * withdraws it on close. Publishing binds both sockets, and each then runs its own loop: announce,
 * wait for a datagram, perhaps answer, wait again. A socket has either a receive wait or a send in
 * progress, and the send completion resumes the loop. The shared state decides whether a callback
 * goes on. Closing sends the goodbyes one after the other, IPv4 first. To shut down, call stop,
 * let the event queue run the remaining callbacks, then deinit.
 */
#include "vm_mdns_server.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>

#include <string.h>

static const char* LOG_MODULE = "mdns";
static const uint16_t MDNS_PORT = 5353;
static const size_t BUFFER_SIZE = 1500;

static void socket_opened(vc_error ec, void* userData);
static void datagram_received(vc_error ec, void* userData);
static void answer_sent(vc_error ec, void* userData);
static void start_recv(struct vm_mdns_server_socket* s);
static void send_goodbye_v6(struct vm_mdns_server* server);

// The server's memory belongs to its caller, so there is nothing to free with the reference.
static void ref_free(struct vp_ref*) {}

// Returns at the first failure and cleans up nothing itself; what was already made is left to
// socket_deinit.
static vc_error socket_init(struct vm_mdns_server* server, struct vm_mdns_server_socket* s, int family)
{
    memset(s, 0, sizeof(*s));
    s->server = server;
    s->family = family;
    s->destination.port = MDNS_PORT;
    if (family == 0) {
        s->destination.ip.type = VP_IPV4;
        const uint8_t group[4] = {224, 0, 0, 251};
        memcpy(s->destination.ip.ip, group, 4);
    } else {
        s->destination.ip.type = VP_IPV6;
        const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
        memcpy(s->destination.ip.ip, group, 16);
    }
    vc_error ec = vp_udp_create(&server->udp, &s->sock);
    if (ec != VC_EC_OK) {
        return ec;
    }
    // All three events are tied to the server's reference, whose lifetime holds the operation
    // count that deinit checks.
    struct vp_completion_event* events[3] = {&s->openedCompletion, &s->recvCompletion, &s->sendCompletion};
    vp_completion_event_callback callbacks[3] = {&socket_opened, &datagram_received, &answer_sent};
    for (int i = 0; i < 3; i++) {
        ec = vp_completion_event_init(&server->eq, events[i], callbacks[i], s, &server->ref);
        if (ec != VC_EC_OK) {
            return ec;
        }
    }
    return VC_EC_OK;
}

static void socket_deinit(struct vm_mdns_server_socket* s)
{
    // The socket is null when its creation failed or init never got this far.
    if (s->sock != nullptr) {
        vp_udp_destroy(&s->server->udp, s->sock);
        s->sock = nullptr;
    }
    vp_completion_event_deinit(&s->openedCompletion);
    vp_completion_event_deinit(&s->recvCompletion);
    vp_completion_event_deinit(&s->sendCompletion);
    vp_free(s->sendBuffer);
    s->sendBuffer = nullptr;
}

// The first call starts the server and binds both sockets. A later call while running only
// replaces the data, which the next answer then uses, and sends no new announcement. Once closing
// or stopped, calls are ignored.
static void publish_service(struct vp_mdns* mdns, uint16_t port, const char* instanceName,
                            struct vu_string_set* subtypes, struct vu_string_map* txtItems)
{
    struct vm_mdns_server* server = (struct vm_mdns_server*)mdns->data;
    bool first = server->state == VM_MDNS_SERVER_IDLE;
    if (first) {
        server->state = VM_MDNS_SERVER_RUNNING;
    }
    if (server->state != VM_MDNS_SERVER_RUNNING) {
        return;
    }
    server->port = port;
    // The name, set and map are kept as pointers and read again for each answer, so they must stay
    // valid for as long as the server may send, goodbyes included.
    server->instanceName = instanceName;
    server->subtypes = subtypes;
    server->txtItems = txtItems;
    if (first) {
        // Armed before the bind starts, because the bind may resolve the event at once.
        vp_completion_event_arm(&server->v4.openedCompletion);
        server->mdnsBind.vptr->async_bind_mdns_ipv4(server->v4.sock, &server->v4.openedCompletion);
        vp_completion_event_arm(&server->v6.openedCompletion);
        server->mdnsBind.vptr->async_bind_mdns_ipv6(server->v6.sock, &server->v6.openedCompletion);
    }
}

// Sends nothing; the goodbyes that withdraw the service come from vm_mdns_server_close.
static void unpublish_service(struct vp_mdns*) {}

static const struct vp_mdns_functions mdnsFunctions = {&publish_service, &unpublish_service};

// Copies the platform records by value, so the caller's own may go away afterwards. If the IPv4
// socket fails, the IPv6 one is not attempted and stays zeroed.
vc_error vm_mdns_server_init(struct vm_mdns_server* server, struct vp_event_queue* eq, struct vp_udp* udp,
                             struct vp_mdns_udp_bind* mdnsBind, struct vp_local_ip* localIp,
                             struct vp_timestamp* timestamp)
{
    memset(server, 0, sizeof(*server));
    server->state = VM_MDNS_SERVER_IDLE;
    server->eq = *eq;
    server->udp = *udp;
    server->mdnsBind = *mdnsBind;
    server->localIp = *localIp;
    server->timestamp = *timestamp;
    vm_mdns_answer_limit_init(&server->answerLimit);
    vp_ref_init(&server->ref, &server->lifetime, &ref_free);
    vc_error ec = socket_init(server, &server->v4, 0);
    if (ec == VC_EC_OK) {
        ec = socket_init(server, &server->v6, 1);
    }
    return ec;
}

void vm_mdns_server_get_impl(struct vm_mdns_server* server, struct vp_mdns* module)
{
    module->vptr = &mdnsFunctions;
    module->data = server;
}

// Called before each answer and goodbye, so a packet carries the addresses the device has at that
// moment, two at most.
static void read_local_addresses(struct vm_mdns_server* server)
{
    struct vp_ip_address ips[2];
    size_t count = vp_local_ip_get_local_ips(&server->localIp, ips, 2);
    server->localAddressesCount = 0;
    // Checked against 2 as well, in case the reported count exceeds the room given.
    for (size_t i = 0; i < count && i < 2; i++) {
        struct velto_mdns_server_address* a = &server->localAddresses[server->localAddressesCount++];
        memset(a, 0, sizeof(*a));
        a->type = ips[i].type == VP_IPV6 ? VELTO_MDNS_SERVER_IPV6 : VELTO_MDNS_SERVER_IPV4;
        memcpy(a->ip, ips[i].ip, ips[i].type == VP_IPV6 ? 16 : 4);
    }
}

// The service as the answer builder reads it; the arrays point into the
// core's set and map and live until `service_free`.
static bool service_view(struct vm_mdns_server* server, struct velto_mdns_server_service* view)
{
    memset(view, 0, sizeof(*view));
    view->instanceName = server->instanceName;
    size_t subtypes = server->subtypes != nullptr ? vu_string_set_size(server->subtypes) : 0;
    size_t txt = 0;
    if (server->txtItems != nullptr) {
        // The items are counted first, because the array below is allocated in one piece.
        for (struct vu_llist_iterator it = vu_string_map_begin(server->txtItems); !vu_string_map_is_end(&it);
             vu_string_map_next(&it)) {
            txt++;
        }
    }
    // One array holds the subtypes, then the keys, then the values. With 1 subtype and 2 items,
    // slot 0 is the subtype, 1 and 2 the keys, 3 and 4 the values. The extra slot keeps the size
    // above zero when there are none, so null can only mean a failed allocation.
    const char** strings = (const char**)vp_calloc(subtypes + 2 * txt + 1, sizeof(const char*));
    if (strings == nullptr) {
        return false;
    }
    size_t n = 0;
    if (subtypes > 0) {
        for (struct vu_vector_iterator it = vu_string_set_begin(server->subtypes); !vu_string_set_is_end(&it);
             vu_string_set_next(&it)) {
            strings[n++] = vu_string_set_get_element(&it);
        }
    }
    view->subtypes = strings;
    view->subtypesCount = n;
    view->txtKeys = strings + n;
    view->txtValues = strings + n + txt;
    if (txt > 0) {
        size_t k = 0;
        for (struct vu_llist_iterator it = vu_string_map_begin(server->txtItems); !vu_string_map_is_end(&it);
             vu_string_map_next(&it)) {
            strings[n + k] = vu_string_map_key(&it);
            strings[n + txt + k] = vu_string_map_value(&it);
            k++;
        }
    }
    view->txtCount = txt;
    return true;
}

static void service_free(struct velto_mdns_server_service* view)
{
    // The subtypes pointer is the start of the single array, so this frees the keys and values
    // too. The strings themselves belong to the set and map.
    vp_free((void*)view->subtypes);
}

// Builds an answer into a new send buffer; false when nothing is to be sent.
static bool build(struct vm_mdns_server_socket* s, uint16_t id, bool unicast, bool goodbye, size_t* length)
{
    struct vm_mdns_server* server = s->server;
    struct velto_mdns_server_service view;
    if (!service_view(server, &view)) {
        return false;
    }
    // Writes into the socket's send buffer, which the caller must have allocated with BUFFER_SIZE
    // bytes and must free when this fails.
    bool ok = velto_mdns_server_build_answer(&view, id, unicast, goodbye, server->localAddresses,
                                             server->localAddressesCount, server->port, s->sendBuffer, BUFFER_SIZE,
                                             length);
    service_free(&view);
    return ok;
}

// Sends an answer when none is in flight; true when a send was started, and
// its completion then continues the receive loop.
static bool answer(struct vm_mdns_server_socket* s, uint16_t id, bool unicast, const struct vp_udp_endpoint* to)
{
    struct vm_mdns_server* server = s->server;
    // A send buffer that is set means a send is in flight. Port 0 means there is no port to
    // announce yet.
    if (server->state != VM_MDNS_SERVER_RUNNING || s->sendBuffer != nullptr || server->port == 0) {
        return false;
    }
    read_local_addresses(server);
    s->sendBuffer = (uint8_t*)vp_calloc(1, BUFFER_SIZE);
    if (s->sendBuffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot allocate buffer for sending mdns packet");
        return false;
    }
    size_t length = 0;
    if (!build(s, id, unicast, false, &length)) {
        // The pointer must be cleared as well, or the socket would look busy and never answer
        // again.
        vp_free(s->sendBuffer);
        s->sendBuffer = nullptr;
        return false;
    }
    s->sendingGoodbye = false;
    vp_udp_async_send_to(&server->udp, s->sock, to, s->sendBuffer, (uint16_t)length, &s->sendCompletion);
    return true;
}

// Starts the socket's loop with an announcement, an answer with id 0 sent to the group. If none
// can be sent, it goes straight to receiving.
static void socket_opened(vc_error ec, void* userData)
{
    struct vm_mdns_server_socket* s = (struct vm_mdns_server_socket*)userData;
    if (s->server->state == VM_MDNS_SERVER_CLOSING || s->server->state == VM_MDNS_SERVER_STOPPED) {
        return;
    }
    // A failed bind leaves only this family silent; the other socket carries on.
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "socket open failed with (%u) %s", ec, vc_error_message(ec));
        return;
    }
    if (!answer(s, 0, false, &s->destination)) {
        start_recv(s);
    }
}

static void start_recv(struct vm_mdns_server_socket* s)
{
    // There is one receive event per socket, so this must not be called while a wait is pending.
    vp_udp_async_recv_wait(&s->server->udp, s->sock, &s->recvCompletion);
}

// A query from across a router, or from a source answered often enough just
// now, is not answered.
static bool answer_allowed(struct vm_mdns_server_socket* s)
{
    struct vm_mdns_server* server = s->server;
    // The hook is optional; without it, sources are not checked for being on the link.
    bool (*onLink)(struct vp_udp_socket*, const struct vp_udp_endpoint*) = server->mdnsBind.vptr->last_source_on_link;
    if (onLink != nullptr && !onLink(s->sock, &s->sender)) {
        VP_LOG_TRACE(LOG_MODULE, "Ignored an mDNS query from a source that is not on the link");
        return false;
    }
    // Comes after the link check, so that distant sources cannot push others out of the table. The
    // token is spent even if building the answer fails afterwards.
    return vm_mdns_answer_limit_take(&server->answerLimit, &s->sender.ip, vp_timestamp_now_ms(&server->timestamp));
}

static void datagram_received(vc_error ec, void* userData)
{
    struct vm_mdns_server_socket* s = (struct vm_mdns_server_socket*)userData;
    struct vm_mdns_server* server = s->server;
    // Returning without a new wait is what ends the receive loop after a close or stop.
    if (ec == VC_EC_ABORTED || server->state == VM_MDNS_SERVER_CLOSING || server->state == VM_MDNS_SERVER_STOPPED) {
        return;
    }
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE,
                     "The mDNS server has received an unrecoverable error while receiving from the UDP socket. '%s'",
                     vc_error_message(ec));
        return;
    }
    // Without memory for a full buffer the datagram is still read, cut to this one byte, and
    // dropped. Left on the socket, it would wake the server again at once.
    uint8_t one[1];
    uint8_t* buffer = (uint8_t*)vp_calloc(1, BUFFER_SIZE);
    size_t received = 0;
    memset(&s->sender, 0, sizeof(s->sender));
    ec = vp_udp_recv_from(&server->udp, s->sock, &s->sender, buffer != nullptr ? buffer : one,
                          buffer != nullptr ? BUFFER_SIZE : sizeof(one), &received);
    bool sent = false;
    if (ec == VC_EC_OK && buffer != nullptr) {
        struct velto_mdns_server_service view;
        uint16_t id = 0;
        bool match = false;
        // Before the first publish there is no name to match. The view lives only for the match;
        // the answer builds its own.
        if (server->instanceName != nullptr && service_view(server, &view)) {
            match = velto_mdns_server_match_query(&view, buffer, received, &id);
            service_free(&view);
        }
        if (match && answer_allowed(s)) {
            // Under mDNS, full queriers send from port 5353 and listen on the group. Any other
            // source port marks a simple resolver that expects a direct reply.
            bool unicast = s->sender.port != MDNS_PORT;
            sent = answer(s, id, unicast, unicast ? &s->sender : &s->destination);
        }
    }
    vp_free(buffer);
    // The send completion continues the loop. Starting a wait here too would leave two chains
    // running on one socket.
    if (sent) {
        return;
    }
    // VC_EC_AGAIN means the wait ended without a datagram to read, so the socket simply waits
    // again. An abort ends the loop silently, other errors with a log entry.
    if (ec == VC_EC_OK || ec == VC_EC_AGAIN) {
        start_recv(s);
    } else if (ec != VC_EC_ABORTED) {
        VP_LOG_ERROR(LOG_MODULE,
                     "The mDNS server has stopped receiving packets as an unrecoverable error occured on the UDP "
                     "socket. '%s'",
                     vc_error_message(ec));
    }
}

static void finish_close(struct vm_mdns_server* server, vc_error ec)
{
    struct vp_completion_event* completion = server->closeCompletion;
    // Cleared before resolving, so the completion is resolved once and a later close is not
    // refused as in progress.
    server->closeCompletion = nullptr;
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, ec);
    }
}

static void answer_sent(vc_error ec, void* userData)
{
    struct vm_mdns_server_socket* s = (struct vm_mdns_server_socket*)userData;
    struct vm_mdns_server* server = s->server;
    // The buffer had to live until now because the send was reading it. Clearing the pointer marks
    // the socket as free to send.
    vp_free(s->sendBuffer);
    s->sendBuffer = nullptr;
    if (s->sendingGoodbye) {
        s->sendingGoodbye = false;
        // A goodbye that could not be sent does not make the close fail.
        if (ec == VC_EC_FAILED_TO_SEND_PACKET) {
            ec = VC_EC_OK;
        }
        if (s->family == 0) {
            if (ec != VC_EC_OK) {
                VP_LOG_INFO(LOG_MODULE, "v4 closed with error. Trying V6");
            }
            // The IPv4 result goes no further than the log; the caller of close gets the outcome
            // of the IPv6 step.
            send_goodbye_v6(server);
        } else {
            finish_close(server, ec);
        }
        return;
    }
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "mDNS UDP send callback resolved with error: (%u) %s", ec, vc_error_message(ec));
    }
    // An answer that completes after a close or stop does not start receiving again.
    if (server->state == VM_MDNS_SERVER_RUNNING) {
        start_recv(s);
    }
}

// Starts the goodbye of one socket; an error when none could be sent.
static vc_error send_goodbye(struct vm_mdns_server_socket* s)
{
    struct vm_mdns_server* server = s->server;
    read_local_addresses(server);
    // An answer still in flight on this socket occupies the buffer, so its goodbye is skipped and
    // the close moves on.
    if (s->sendBuffer != nullptr) {
        VP_LOG_INFO(LOG_MODULE, "Tried to send mDNS goodbye but is already sending");
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    if (server->port == 0) {
        return VC_EC_UNKNOWN;
    }
    s->sendBuffer = (uint8_t*)vp_calloc(1, BUFFER_SIZE);
    if (s->sendBuffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot allocate buffer for sending mdns goodbye packet");
        return VC_EC_OUT_OF_MEMORY;
    }
    size_t length = 0;
    if (!build(s, 0, false, true, &length)) {
        vp_free(s->sendBuffer);
        s->sendBuffer = nullptr;
        return VC_EC_UNKNOWN;
    }
    s->sendingGoodbye = true;
    vp_udp_async_send_to(&server->udp, s->sock, &s->destination, s->sendBuffer, (uint16_t)length,
                         &s->sendCompletion);
    return VC_EC_OK;
}

// The last step of a close. If the goodbye starts, its completion finishes the close; otherwise
// this does, so the caller hears back either way.
static void send_goodbye_v6(struct vm_mdns_server* server)
{
    vc_error ec = send_goodbye(&server->v6);
    if (ec != VC_EC_OK) {
        finish_close(server, ec);
    }
}

void vm_mdns_server_close(struct vm_mdns_server* server, struct vp_completion_event* completion)
{
    if (server->closeCompletion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    // Closing an idle server leaves it idle, so it can still be published later.
    if (server->state != VM_MDNS_SERVER_RUNNING) {
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }
    // Set before the goodbye starts, so that neither socket begins another answer while the close
    // runs.
    server->state = VM_MDNS_SERVER_CLOSING;
    server->closeCompletion = completion;
    vc_error ec = send_goodbye(&server->v4);
    // No completion will come for a goodbye that did not start, so the IPv6 step has to be started
    // here.
    if (ec != VC_EC_OK) {
        VP_LOG_INFO(LOG_MODULE, "v4 closed with error. Trying V6");
        send_goodbye_v6(server);
    }
}

void vm_mdns_server_stop(struct vm_mdns_server* server)
{
    // Set before the aborts, so the callbacks they cause find the server stopped and start nothing
    // new.
    server->state = VM_MDNS_SERVER_STOPPED;
    if (server->v4.sock != nullptr) {
        vp_udp_abort(&server->udp, server->v4.sock);
    }
    if (server->v6.sock != nullptr) {
        vp_udp_abort(&server->udp, server->v6.sock);
    }
}

void vm_mdns_server_deinit(struct vm_mdns_server* server)
{
    // Callbacks hold pointers into the server, so stop must have been called and the event queue
    // run until no operation is left.
    if (server->lifetime.operations > 0) {
        vp_ref_violation("mDNS server deinitialized with outstanding operations");
    }
    socket_deinit(&server->v4);
    socket_deinit(&server->v6);
}
