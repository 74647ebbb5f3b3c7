/*
 * Sorts incoming packets by the connection id in their 16-byte header. A known id goes straight to
 * its client connection; an unknown one may open a connection, but only with a handshake record,
 * and gets a plaintext alert if that fails. The dispatch also owns the context that its client
 * connections share, so their events and their end come back here and are passed on to the
 * connection table. Init must succeed before packets are handled, because refusals depend on the
 * completion event it creates.
 */
#include "vc_client_connection_dispatch.h"

#include "vc_client_connection.h"
#include "vc_connection.h"
#include "vc_events.h"
#include "vc_udp_dispatch.h"

#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "client_connection_dispatch";

static const uint8_t DTLS_HANDSHAKE = 22;

// Plaintext fatal internal_error alert of DTLS 1.2, epoch 0, sequence 0.
static const uint8_t REFUSAL_ALERT[15] = {0x15, 0xFE, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x50};

// Nothing to free or retry here: once the completion is no longer armed, send_refusal may fill
// refusalPacket again.
static void alert_sent(vc_error, void*) {}

static void connection_event(struct vc_client_connection* cc, uint32_t event, void* userData)
{
    struct vc_connection* connection = cc->connection;
    if (event == VC_CONNECTION_EVENT_OPENED) {
        // The table learns that the handshake is done before the event goes out, so whoever
        // receives the event finds the table up to date.
        vc_connections_handshake_done(((struct vc_client_connection_dispatch*)userData)->connections, connection);
    } else if (event == VC_CONNECTION_EVENT_CLOSED) {
        VP_LOG_INFO(LOG_MODULE, "Client <-> Device connection: %llu closed.",
                    (unsigned long long)connection->connectionRef);
    }
    vc_connection_emit_event(connection, event);
}

static void connection_closed(struct vc_client_connection* cc, void* userData)
{
    vc_client_connection_dispatch_close_connection((struct vc_client_connection_dispatch*)userData, cc);
}

// The context keeps a pointer to this dispatch as ownerData and the handlers cast it back, so the
// dispatch must stay at the same address while connections exist.
vc_error vc_client_connection_dispatch_init(struct vc_client_connection_dispatch* dispatch, struct vp_platform* pl,
                                            struct vc_connections* connections,
                                            struct vp_dtls_srv_context* dtlsServer, struct vc_coap_server* coapServer,
                                            struct vc_stream_manager* streamManager, struct vp_ref* ownerRef)
{
    memset(dispatch, 0, sizeof(*dispatch));
    dispatch->pl = pl;
    dispatch->connections = connections;
    struct vc_client_connection_context* clients = &dispatch->clients;
    clients->pl = pl;
    clients->dtlsServer = dtlsServer;
    clients->coapServer = coapServer;
    clients->streamManager = streamManager;
    clients->event = &connection_event;
    clients->closed = &connection_closed;
    clients->ownerData = dispatch;
    vc_error ec = vp_completion_event_init(&pl->eq, &dispatch->alertCompletion, &alert_sent, dispatch, ownerRef);
    if (ec == VC_EC_OK) {
        // Set only on success, so deinit after a failed init leaves the completion event alone.
        dispatch->initialised = 1;
    }
    return ec;
}

void vc_client_connection_dispatch_deinit(struct vc_client_connection_dispatch* dispatch)
{
    if (dispatch->initialised) {
        vp_completion_event_deinit(&dispatch->alertCompletion);
        dispatch->initialised = 0;
    }
}

// Answers with the client's own 16-byte header followed by the 15-byte alert, 31 bytes in all.
// There is a single packet buffer, so while one refusal is being sent a further one is dropped
// rather than overwriting it.
static void send_refusal(struct vc_client_connection_dispatch* dispatch, struct vc_udp_dispatch* dispatcher,
                         const struct vp_udp_endpoint* ep, const uint8_t* packet, uint16_t size)
{
    if (vp_completion_event_is_armed(&dispatch->alertCompletion) || size < 16) {
        return;
    }
    memcpy(dispatch->refusalPacket, packet, 16);
    memcpy(dispatch->refusalPacket + 16, REFUSAL_ALERT, sizeof(REFUSAL_ALERT));
    vc_udp_dispatch_async_send_to(dispatcher, ep, dispatch->refusalPacket, sizeof(dispatch->refusalPacket),
                                  &dispatch->alertCompletion);
}

// Ends the oldest unfinished handshake when a new one would pass the limit,
// so that a flood of ClientHellos holds a bounded number of DTLS contexts and
// a real client arriving after it is served at once.
static void make_room_for_handshake(struct vc_connections* connections)
{
    uint64_t inHandshake = 0;
    struct vc_connection* oldest = vc_connections_oldest_handshake(connections, &inHandshake);
    // With a limit of 10, a ninth handshake in progress still leaves room, while a tenth makes the
    // oldest one go, so the new one brings the count back to 10. No unfinished handshake means
    // nothing to end, even with a limit of 0.
    if (oldest == nullptr || inHandshake < connections->maxHandshakes) {
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "Client <-> Device connection: %llu dropped, %llu handshakes are in progress.",
                 (unsigned long long)oldest->connectionRef, (unsigned long long)inHandshake);
    vc_client_connection_closed(oldest->clientConnection);
}

void vc_client_connection_dispatch_handle_packet(struct vc_client_connection_dispatch* dispatch,
                                                 struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                                 uint8_t* buffer, uint16_t bufferSize)
{
    // At least one byte must follow the header, because buffer[16], the content type of the DTLS
    // record, is read below; 17 bytes is the shortest packet that passes.
    if (bufferSize <= 16) {
        return;
    }
    struct vc_connections* connections = dispatch->connections;
    struct vc_connection* existing = vc_connections_connection_from_id(connections, buffer);
    if (existing != nullptr) {
        vc_client_connection_handle_packet(dispatch->pl, existing->clientConnection, dispatcher, ep, buffer,
                                           bufferSize);
        return;
    }
    // Only a handshake record may open a connection; stray records for an unknown id are dropped
    // before they cost a table entry or end another handshake.
    if (buffer[16] != DTLS_HANDSHAKE) {
        return;
    }
    // Must come before the allocation, so that the entry it gives up is available to the new
    // connection.
    make_room_for_handshake(connections);
    struct vc_connection* connection = vc_connections_alloc_client_connection(connections, buffer);
    if (connection == nullptr) {
        send_refusal(dispatch, dispatcher, ep, buffer, bufferSize);
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "Open new connection");
    struct vc_client_connection* cc = connection->clientConnection;
    vc_error ec = vc_client_connection_init(cc, &dispatch->clients, connection, dispatcher, ep, buffer, bufferSize);
    if (ec != VC_EC_OK) {
        VP_LOG_INFO(LOG_MODULE, "Client <-> Device connection: %llu initialization failed: %s.",
                    (unsigned long long)connection->connectionRef, vc_error_message(ec));
        // The table entry already exists at this point, so unlike the branch above this one must
        // also close the connection after refusing.
        send_refusal(dispatch, dispatcher, ep, buffer, bufferSize);
        vc_client_connection_closed(cc);
        return;
    }
    VP_LOG_INFO(LOG_MODULE, "Client <-> Device connection: %llu created.",
                (unsigned long long)connection->connectionRef);
    vc_client_connection_handle_first_packet(cc, buffer, bufferSize);
}

// Takes no size, so the caller must make sure that the packet holds the connection header.
bool vc_client_connection_dispatch_has_connection(struct vc_client_connection_dispatch* dispatch,
                                                  const uint8_t* packet)
{
    return vc_connections_connection_from_id(dispatch->connections, packet) != nullptr;
}

void vc_client_connection_dispatch_close_connection(struct vc_client_connection_dispatch* dispatch,
                                                    struct vc_client_connection* clientConnection)
{
    struct vc_connections* connections = dispatch->connections;
    struct vc_connection* connection = vc_connections_connection_from_client_connection(connections, clientConnection);
    // A client connection without a table entry is ignored.
    if (connection != nullptr) {
        vc_connections_free_connection(connections, connection);
    }
}
