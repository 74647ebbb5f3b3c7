/*
 * Owns one UDP socket and hands each datagram to one of four consumers, chosen by its first byte.
 * Once vc_udp_dispatch_start_recv has armed the first wait, receiving keeps itself going: the
 * completion reads a batch of datagrams, calls the consumers directly and arms the next wait. An
 * aborted receive ends this cycle, and so do a failed wait and a run of receive errors, both of
 * which are reported to the owner. The dispatcher must be initialised before it is bound, receives
 * or sends.
 */
#include "vc_udp_dispatch.h"

#include "vc_events.h"

#include <platform/vp_log.h>
#include <util/vu_ip.h>

#include <string.h>

static const char* LOG_MODULE = "udp_dispatch";

static void vc_udp_dispatch_handle_packet(vc_error ec, void* userData);

vc_error vc_udp_dispatch_init(struct vc_udp_dispatch* dispatcher, struct vp_platform* pl,
                              vc_udp_dispatch_owner_callback ownerCallback, void* ownerUserData, struct vp_ref* ownerRef)
{
    memset(dispatcher, 0, sizeof(*dispatcher));
    dispatcher->pl = pl;
    dispatcher->ownerCallback = ownerCallback;
    dispatcher->ownerUserData = ownerUserData;
    vc_error ec = vp_udp_create(&pl->udp, &dispatcher->sock);
    if (ec != VC_EC_OK) {
        return ec;
    }
    ec = vp_completion_event_init(&pl->eq, &dispatcher->recvCompletion, &vc_udp_dispatch_handle_packet, dispatcher,
                                  ownerRef);
    if (ec != VC_EC_OK) {
        // initialised is still 0, so vc_udp_dispatch_deinit would not release the socket; it has
        // to be destroyed here.
        vp_udp_destroy(&pl->udp, dispatcher->sock);
        dispatcher->sock = nullptr;
        return ec;
    }
    dispatcher->initialised = 1;
    return VC_EC_OK;
}

void vc_udp_dispatch_deinit(struct vc_udp_dispatch* dispatcher)
{
    if (!dispatcher->initialised) {
        return;
    }
    // The socket goes before the completion event, since its receive wait uses that event.
    vp_udp_destroy(&dispatcher->pl->udp, dispatcher->sock);
    dispatcher->sock = nullptr;
    vp_completion_event_deinit(&dispatcher->recvCompletion);
    dispatcher->initialised = 0;
}

void vc_udp_dispatch_async_bind_port(struct vc_udp_dispatch* dispatcher, uint16_t port,
                                     struct vp_completion_event* completion)
{
    vp_udp_async_bind_port(&dispatcher->pl->udp, dispatcher->sock, port, completion);
}

// There is a single receive completion, so only one wait may be outstanding. The receive handler
// arms the next one itself; callers start the cycle once.
void vc_udp_dispatch_start_recv(struct vc_udp_dispatch* dispatcher)
{
    vp_udp_async_recv_wait(&dispatcher->pl->udp, dispatcher->sock, &dispatcher->recvCompletion);
}

// The send is asynchronous: the buffer has to stay valid until the completion is resolved, and the
// same completion must not be used for another send before then.
void vc_udp_dispatch_async_send_to(struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                   uint8_t* buffer, uint16_t bufferSize, struct vp_completion_event* completion)
{
    vp_udp_async_send_to(&dispatcher->pl->udp, dispatcher->sock, ep, buffer, bufferSize, completion);
}

void vc_udp_dispatch_abort(struct vc_udp_dispatch* dispatcher)
{
    // Before init and after deinit there is no socket to abort.
    if (dispatcher->initialised) {
        vp_udp_abort(&dispatcher->pl->udp, dispatcher->sock);
    }
}

uint16_t vc_udp_dispatch_get_local_port(struct vc_udp_dispatch* dispatcher)
{
    return vp_udp_get_local_port(&dispatcher->pl->udp, dispatcher->sock);
}

// Handler and data are stored as given, here and in the setters below, so the data must stay valid
// as long as the handler is set. A null handler switches the consumer off.
void vc_udp_dispatch_set_client_connection_dispatch(struct vc_udp_dispatch* dispatcher,
                                                    vc_udp_dispatch_packet_handler handler, void* cliConn)
{
    dispatcher->cliConn.handler = handler;
    dispatcher->cliConn.data = cliConn;
}

void vc_udp_dispatch_set_attacher(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler,
                                  void* attacher)
{
    dispatcher->attacher.handler = handler;
    dispatcher->attacher.data = attacher;
}

// Packets for the attacher are dropped with a trace line from here on, until a handler is set
// again.
void vc_udp_dispatch_clear_attacher(struct vc_udp_dispatch* dispatcher)
{
    dispatcher->attacher.handler = nullptr;
    dispatcher->attacher.data = nullptr;
}

void vc_udp_dispatch_set_stun(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler, void* stun)
{
    dispatcher->stun.handler = handler;
    dispatcher->stun.data = stun;
}

void vc_udp_dispatch_set_rendezvous(struct vc_udp_dispatch* dispatcher, vc_udp_dispatch_packet_handler handler,
                                    void* rendezvous)
{
    dispatcher->rendezvous.handler = handler;
    dispatcher->rendezvous.data = rendezvous;
}

// The consumer of the packet's first byte, or NULL.
static struct vc_udp_dispatch_consumer* consumer_of(struct vc_udp_dispatch* dispatcher, uint8_t first)
{
    struct vc_udp_dispatch_consumer* consumer = nullptr;
    if (first <= 1) {
        consumer = &dispatcher->stun;
    } else if ((uint8_t)(first - 20) <= 44) {
        consumer = &dispatcher->attacher;
    } else if (first == 240) {
        consumer = &dispatcher->cliConn;
    } else if (first == 241) {
        consumer = &dispatcher->rendezvous;
    }
    // A consumer without a handler counts as none, so the caller can call the handler without a
    // further check.
    return consumer != nullptr && consumer->handler != nullptr ? consumer : nullptr;
}

// Reads the first byte unconditionally, so size must be at least 1; receive_one sorts out empty
// datagrams before.
static void dispatch_packet(struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep, uint8_t* buffer,
                            uint16_t size)
{
    uint8_t first = buffer[0];
    struct vc_udp_dispatch_consumer* consumer = consumer_of(dispatcher, first);
    if (consumer != nullptr) {
        consumer->handler(consumer->data, dispatcher, ep, buffer, size);
    } else {
        VP_LOG_TRACE(LOG_MODULE,
                     "Unable to dispatch packet with starting byte: %u, size: %d, from: %s, port: %d, it is probably "
                     "not an issue, since it is likely just a packet which has been sent to the socket for some "
                     "reason.",
                     first, size, vu_ip_to_string(&ep->ip), ep->port);
    }
}

// Receives one datagram into the buffer and dispatches it; false when the
// socket has nothing more for now or receiving has ended (then *rearm says
// whether to wait again).
static bool receive_one(struct vc_udp_dispatch* dispatcher, uint8_t* start, size_t capacity, bool* rearm)
{
    struct vp_platform* pl = dispatcher->pl;
    struct vp_udp_endpoint ep;
    memset(&ep, 0, sizeof(ep));
    size_t received = 0;
    vc_error ec = vp_udp_recv_from(&pl->udp, dispatcher->sock, &ep, start, capacity, &received);
    // An abort ends receiving quietly: no new wait is armed and the owner is not called from here.
    if (ec == VC_EC_ABORTED) {
        *rearm = false;
        return false;
    }
    if (ec == VC_EC_AGAIN) {
        *rearm = true;
        return false;
    }
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "udp recv from returned unexpected error: %s", vc_error_message(ec));
        // One failed receive (ENOBUFS, for example) drops only that datagram;
        // a socket that keeps failing is given up and reported.
        if (++dispatcher->receiveErrors >= VC_UDP_DISPATCH_MAX_RECEIVE_ERRORS) {
            dispatcher->ownerCallback(VC_DEVICE_EVENT_PLATFORM_FAILURE, dispatcher->ownerUserData);
            *rearm = false;
            return false;
        }
        // Returning true lets the batch go on to the next datagram; the failed receive has used up
        // one of its rounds.
        return true;
    }
    // Only a receive that succeeds clears the count. The limit is therefore on failures without a
    // success between them, even when they are spread over several wake-ups.
    dispatcher->receiveErrors = 0;
    // A UDP datagram may carry no data at all. It has no first byte to dispatch on, so it is
    // logged and dropped, and receiving goes on.
    if (received == 0) {
        VP_LOG_ERROR(LOG_MODULE, "Received empty udp packet from: %s, port: %d", vu_ip_to_string(&ep.ip), ep.port);
    } else {
        dispatch_packet(dispatcher, &ep, start, (uint16_t)received);
    }
    return true;
}

// Drains the socket in batches: what is queued is read until the socket
// would block, but at most a batch per wake-up, so that one busy socket
// cannot hold back the other sockets and the timers. A wait armed after a
// full batch completes at once and queues the next batch behind them.
static void vc_udp_dispatch_handle_packet(vc_error ec, void* userData)
{
    struct vc_udp_dispatch* dispatcher = (struct vc_udp_dispatch*)userData;
    struct vp_platform* pl = dispatcher->pl;
    // After a failed wait no new one is armed, so nothing more is received unless
    // vc_udp_dispatch_start_recv is called again.
    if (ec != VC_EC_OK) {
        VP_LOG_TRACE(LOG_MODULE, "recv wait completed with error code: %d", (int)ec);
        dispatcher->ownerCallback(VC_DEVICE_EVENT_PLATFORM_FAILURE, dispatcher->ownerUserData);
        return;
    }
    size_t received = 0;
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    // Without a buffer one datagram is still read, into a single byte, to take it off the socket.
    // If it stayed queued, the wait armed below would complete at once for the same datagram,
    // again and again while memory is short.
    if (buffer == nullptr) {
        struct vp_udp_endpoint ep;
        uint8_t scratch[1];
        vp_udp_recv_from(&pl->udp, dispatcher->sock, &ep, scratch, sizeof(scratch), &received);
        VP_LOG_ERROR(LOG_MODULE, "out of memory, discarding udp packet");
        vc_udp_dispatch_start_recv(dispatcher);
        return;
    }
    // Consumers copy what they keep, so one buffer serves the whole batch.
    uint8_t* start = vp_communication_buffer_start(pl, buffer);
    size_t capacity = vp_communication_buffer_size(pl, buffer);
    // Stays true when the batch runs out, since receive_one changes it only when it returns false;
    // a full batch therefore leads to another wait.
    bool rearm = true;
    // The batch limit is tested first, so no datagram is read beyond it. The body is empty because
    // receive_one does all the work.
    for (int i = 0; i < VC_UDP_DISPATCH_BATCH && receive_one(dispatcher, start, capacity, &rearm); i++) {
    }
    vp_communication_buffer_free(pl, buffer);
    if (rearm) {
        vc_udp_dispatch_start_recv(dispatcher);
    }
}
