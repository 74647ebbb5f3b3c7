/*
 * Carries one client's DTLS connection between UDP and the stream, CoAP and datagram modules. An
 * incoming packet loses its header and goes to the DTLS server, which calls back with application
 * data whose first byte picks the module. Outgoing data takes the reverse path: the DTLS server
 * encrypts it and hands it to the channel sender, which puts the header back and picks the
 * address. A current and an alternative channel are kept, so the client can change its network
 * path without a new handshake. Closing is asynchronous: the DTLS closed event leads to the
 * teardown, which drops the connection's own reference.
 */
#include "vc_client_connection.h"

#include "vc_coap_server.h"
#include "vc_events.h"
#include "vc_stream_manager.h"
#include "vc_udp_dispatch.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <stddef.h>
#include <string.h>

static const char* LOG_MODULE = "client_connection";

// The first three values are the first byte of a record. EXPERIMENTAL_DATAGRAM is the 16-bit type
// that follows in an experimental record, and KEEP_ALIVE_REQUEST is the second byte of a
// keep-alive record.
enum {
    APP_DATA_KEEP_ALIVE = 4,
    APP_DATA_STREAM = 5,
    APP_DATA_EXPERIMENTAL = 6,
    EXPERIMENTAL_DATAGRAM = 1,
    KEEP_ALIVE_REQUEST = 3,
};

// Runs when the last reference goes. The ref is embedded in the connection, so its offset is
// subtracted to get back to the start of the allocation.
static void connection_free(struct vp_ref* ref)
{
    struct vc_client_connection* cc =
        (struct vc_client_connection*)((uint8_t*)ref - offsetof(struct vc_client_connection, ref));
    vp_completion_event_deinit(&cc->keepAliveSendCtx.ev);
    vp_free(cc);
}

// Called by the DTLS server to put an encrypted record on the wire. The record is wrapped in
// place, so the buffer needs VC_CLIENT_CONNECTION_HEADER_SIZE spare bytes after bufferSize.
static vc_error send_on_channel(uint8_t channelId, uint8_t* buffer, uint16_t bufferSize,
                                struct vp_completion_event* completion, void* userData)
{
    struct vc_client_connection* cc = (struct vc_client_connection*)userData;
    struct vc_client_connection_channel* channel;
    if (channelId == VP_DTLS_DEFAULT_CHANNEL || channelId == cc->currentChannel.channelId) {
        channel = &cc->currentChannel;
    } else if (channelId == cc->alternativeChannel.channelId) {
        channel = &cc->alternativeChannel;
    } else {
        VP_LOG_ERROR(LOG_MODULE, "Trying to send on unknown channel ID %d", channelId);
        return VC_EC_INVALID_STATE;
    }
    // The ranges overlap, hence memmove, and the shift must come before the header is written over
    // the start of the record.
    memmove(buffer + VC_CLIENT_CONNECTION_HEADER_SIZE, buffer, bufferSize);
    memcpy(buffer, cc->header, 15);
    // The first 15 header bytes are those of the client's first packet; the byte at index 15
    // varies with the channel used.
    buffer[15] = channel->channelId;
    vc_udp_dispatch_async_send_to(channel->udpDispatch, &channel->ep, buffer,
                                  (uint16_t)(bufferSize + VC_CLIENT_CONNECTION_HEADER_SIZE), completion);
    return VC_EC_OK;
}

// Sends the keep-alive record that the keep-alive module has just written.
static void send_keep_alive(struct vc_client_connection* cc, uint8_t* record, size_t length, uint8_t channelId)
{
    cc->keepAliveSendCtx.buffer = record;
    cc->keepAliveSendCtx.bufferSize = (uint16_t)length;
    cc->keepAliveSendCtx.channelId = channelId;
    if (vc_client_connection_async_send_data(cc, &cc->keepAliveSendCtx) != VC_EC_OK) {
        // The send was refused, so the flag is cleared here instead of in the send completion;
        // otherwise the record would stay marked as being sent.
        cc->keepAlive.isSending = 0;
    }
}

static void handle_keep_alive(struct vc_client_connection* cc, uint8_t channelId, const uint8_t* buffer,
                              uint16_t bufferSize)
{
    // Keep-alive answers from the client need no work here, because the periodic check goes by the
    // DTLS packet counts.
    if (bufferSize < 2 || buffer[1] != KEEP_ALIVE_REQUEST) {
        return;
    }
    uint8_t* response = nullptr;
    size_t responseLength = 0;
    if (!vc_keep_alive_handle_request(&cc->keepAlive, buffer, bufferSize, &response, &responseLength)) {
        return;
    }
    // The answer goes out on the channel the request came in on, so the client can test a path
    // before moving its data there.
    send_keep_alive(cc, response, responseLength, channelId);
}

static void handle_experimental(struct vc_client_connection* cc, const uint8_t* buffer, uint16_t bufferSize)
{
    if (bufferSize < 3) {
        VP_LOG_TRACE(LOG_MODULE, "Dropped an experimental record without an experimental type");
        return;
    }
    // The type is big-endian: the bytes 6, 0, 1 give type 1, and the datagram starts at index 3. A
    // record of exactly three bytes passes on an empty datagram.
    uint16_t type = (uint16_t)(buffer[1] << 8 | buffer[2]);
    if (type == EXPERIMENTAL_DATAGRAM) {
        vc_datagram_handle_packet(&cc->datagram, buffer + 3, (size_t)bufferSize - 3);
        return;
    }
    VP_LOG_TRACE(LOG_MODULE, "Dropped an experimental record of unknown type %u", type);
}

static void handle_data(uint8_t channelId, uint64_t sequence, uint8_t* buffer, uint16_t bufferSize, void* userData)
{
    struct vc_client_connection* cc = (struct vc_client_connection*)userData;
    if (bufferSize == 0 || cc->dtls == nullptr) {
        return;
    }
    // An address is adopted here, once the DTLS server has delivered data from the packet, and not
    // on arrival. The feeding flag shows that lastChannel describes the packet now being handled.
    if (cc->feeding && channelId == cc->lastChannel.channelId) {
        if (channelId == cc->currentChannel.channelId) {
            // The client moved, for example behind a NAT.
            cc->currentChannel.udpDispatch = cc->lastChannel.udpDispatch;
            cc->currentChannel.ep = cc->lastChannel.ep;
        } else {
            cc->alternativeChannel = cc->lastChannel;
        }
    }
    uint8_t type = buffer[0];
    // Keep-alives return before the sequence check, so they can register an alternative channel
    // but do not make it current.
    if (type == APP_DATA_KEEP_ALIVE) {
        handle_keep_alive(cc, channelId, buffer, bufferSize);
        return;
    }
    // Only a record newer than all earlier ones counted here may switch channels. Say record 12 on
    // channel 1 makes that channel current: a late record 11 on channel 0 is still delivered, but
    // does not switch back.
    if (sequence > cc->maxSequence) {
        cc->maxSequence = sequence;
        if (channelId != cc->currentChannel.channelId && channelId == cc->alternativeChannel.channelId) {
            cc->currentChannel = cc->alternativeChannel;
            cc->context->event(cc, VC_CONNECTION_EVENT_CHANNEL_CHANGED, cc->context->ownerData);
        }
    }
    if (type == APP_DATA_STREAM) {
        vc_stream_manager_handle_packet(cc->context->streamManager, cc, cc->connection, buffer, bufferSize);
    } else if (type >= 64 && type <= 127) {
        vc_coap_server_handle_packet(cc->context->coapServer, cc, buffer, bufferSize);
    } else if (type == APP_DATA_EXPERIMENTAL) {
        handle_experimental(cc, buffer, bufferSize);
    } else {
        VP_LOG_ERROR(LOG_MODULE, "unknown application data type: %u", type);
    }
}

static void handle_event(int event, void* userData)
{
    struct vc_client_connection* cc = (struct vc_client_connection*)userData;
    if (event == VP_DTLS_SRV_EVENT_CLOSED) {
        vc_client_connection_closed(cc);
    } else if (event == VP_DTLS_SRV_EVENT_OPENED) {
        cc->opened = 1;
        vc_keep_alive_start(&cc->keepAlive);
        cc->context->event(cc, VC_CONNECTION_EVENT_OPENED, cc->context->ownerData);
    }
}

// Timer callback of the keep-alive module. Each run that does not end in a timeout starts the
// timer again at the end.
static void keep_alive_period(void* userData)
{
    struct vc_client_connection* cc = (struct vc_client_connection*)userData;
    if (cc->dtls == nullptr) {
        return;
    }
    struct vp_dtls_srv_functions const* dtls = cc->pl->dtlsSrv.vptr;
    uint32_t received = 0;
    uint32_t sent = 0;
    dtls->get_packet_count(cc->dtls, &received, &sent);
    enum vc_keep_alive_action action = vc_keep_alive_advance(&cc->keepAlive, received, sent);
    if (action == VC_KEEP_ALIVE_TIMEOUT) {
        VP_LOG_INFO(LOG_MODULE, "Closed connection because of keep alive timeout.");
        dtls->async_close(cc->context->dtlsServer, cc->dtls, nullptr);
        return;  // the close may already have freed the connection
    }
    if (action == VC_KEEP_ALIVE_SEND) {
        uint8_t* request = nullptr;
        size_t length = 0;
        vc_keep_alive_create_request(&cc->keepAlive, &request, &length);
        send_keep_alive(cc, request, length, cc->currentChannel.channelId);
    }
    vc_keep_alive_start(&cc->keepAlive);
}

vc_error vc_client_connection_init(struct vc_client_connection* cc,
                                   const struct vc_client_connection_context* context,
                                   struct vc_connection* connection, struct vc_udp_dispatch* dispatcher,
                                   const struct vp_udp_endpoint* ep, const uint8_t* buffer, uint16_t bufferSize)
{
    struct vp_platform* pl = context->pl;
    memset(cc, 0, sizeof(*cc));
    // The ref comes first because the datagram module and the send completion below are given its
    // address.
    vp_ref_init(&cc->ref, &pl->lifetime, &connection_free);
    cc->pl = pl;
    cc->context = context;
    cc->connection = connection;
    vc_datagram_init(&cc->datagram, pl, &vc_client_connection_datagram_send, cc, &cc->ref);
    vu_llist_node_init(&cc->keepAliveSendCtx.sendListNode);
    if (bufferSize < VC_CLIENT_CONNECTION_HEADER_SIZE) {
        VP_LOG_ERROR(LOG_MODULE, "Creating a new client connection but the provided buffer is too small");
        return VC_EC_FAILED;
    }
    cc->currentChannel.udpDispatch = dispatcher;
    cc->currentChannel.ep = *ep;
    cc->currentChannel.channelId = buffer[15];
    memcpy(cc->header, buffer, VC_CLIENT_CONNECTION_HEADER_SIZE);
    // Left zeroed, the alternative would match channel ID 0 with no dispatcher behind it, so it
    // starts as a copy of the current channel.
    cc->alternativeChannel = cc->currentChannel;

    vc_error ec = vc_keep_alive_init(&cc->keepAlive, pl, &keep_alive_period, cc);
    if (ec != VC_EC_OK) {
        return ec;
    }
    ec = vp_completion_event_init(&pl->eq, &cc->keepAliveSendCtx.ev, &vc_keep_alive_send_done, &cc->keepAlive,
                                  &cc->ref);
    if (ec != VC_EC_OK) {
        return ec;
    }
    // Created last, since the callbacks registered here use the keep-alive state and the channels
    // set up above.
    ec = pl->dtlsSrv.vptr->create_connection(context->dtlsServer, &cc->dtls, &send_on_channel, &handle_data,
                                             &handle_event, cc);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to create DTLS connection");
        cc->dtls = nullptr;
        return ec;
    }
    return VC_EC_OK;
}

// Strips the header in place and passes the record to the DTLS server. A packet with nothing after
// the header is dropped.
static void feed(struct vc_client_connection* cc, uint8_t channelId, uint8_t* buffer, uint16_t bufferSize)
{
    if (cc->dtls == nullptr || bufferSize <= VC_CLIENT_CONNECTION_HEADER_SIZE) {
        return;
    }
    // Handling the packet can close the connection and drop its own reference; this extra one
    // keeps cc valid for clearing the feeding flag afterwards.
    vp_ref_take(&cc->ref);
    cc->feeding = 1;
    uint16_t recordSize = (uint16_t)(bufferSize - VC_CLIENT_CONNECTION_HEADER_SIZE);
    memmove(buffer, buffer + VC_CLIENT_CONNECTION_HEADER_SIZE, recordSize);
    cc->pl->dtlsSrv.vptr->handle_packet(cc->context->dtlsServer, cc->dtls, channelId, buffer, recordSize);
    cc->feeding = 0;
    vp_ref_drop(&cc->ref);
}

void vc_client_connection_handle_first_packet(struct vc_client_connection* cc, uint8_t* buffer, uint16_t bufferSize)
{
    // Init took the current channel from this same packet, so it also serves as the packet's
    // origin.
    cc->lastChannel = cc->currentChannel;
    feed(cc, cc->currentChannel.channelId, buffer, bufferSize);
}

void vc_client_connection_handle_packet(struct vp_platform*, struct vc_client_connection* cc,
                                        struct vc_udp_dispatch* dispatcher, const struct vp_udp_endpoint* ep,
                                        uint8_t* buffer, uint16_t bufferSize)
{
    // Just notes where the packet came from; handle_data decides whether a channel takes it over.
    cc->lastChannel.udpDispatch = dispatcher;
    cc->lastChannel.ep = *ep;
    cc->lastChannel.channelId = buffer[15];
    feed(cc, buffer[15], buffer, bufferSize);
}

// Only asks the DTLS server to close; the teardown follows from its closed event. That may happen
// within the call, hence the reference held around it.
void vc_client_connection_close(struct vc_client_connection* cc)
{
    if (cc->dtls == nullptr) {
        return;
    }
    vp_ref_take(&cc->ref);
    cc->pl->dtlsSrv.vptr->async_close(cc->context->dtlsServer, cc->dtls, nullptr);
    vp_ref_drop(&cc->ref);
}

vc_error vc_client_connection_get_fingerprint(struct vc_client_connection* cc, uint8_t* fingerprint)
{
    if (cc->dtls == nullptr) {
        return VC_EC_INVALID_STATE;
    }
    return cc->pl->dtlsSrv.vptr->get_peer_fingerprint(cc->context->dtlsServer, cc->dtls, fingerprint);
}

vc_error vc_client_connection_async_send_data(struct vc_client_connection* cc, struct vp_dtls_send_context* sendCtx)
{
    if (cc->dtls == nullptr) {
        return VC_EC_CONNECTION_CLOSING;
    }
    return cc->pl->dtlsSrv.vptr->async_send(cc->dtls, sendCtx);
}

// Adapter that gives the datagram module a send function with an untyped connection pointer.
vc_error vc_client_connection_datagram_send(struct vp_dtls_send_context* sendCtx, void* clientConnection)
{
    return vc_client_connection_async_send_data((struct vc_client_connection*)clientConnection, sendCtx);
}

// Tears the connection down once; a cleared connection pointer marks it as done. The closed event
// goes out first, while the modules and the DTLS connection still exist.
void vc_client_connection_closed(struct vc_client_connection* cc)
{
    if (cc->connection == nullptr) {
        return;  // torn down already
    }
    const struct vc_client_connection_context* context = cc->context;
    context->event(cc, VC_CONNECTION_EVENT_CLOSED, context->ownerData);
    // The timer and the modules let go of the connection before the DTLS connection under them is
    // destroyed.
    vc_keep_alive_deinit(&cc->keepAlive);
    vc_coap_server_remove_connection(context->coapServer, cc);
    vc_stream_manager_remove_connection(context->streamManager, cc);
    vc_datagram_close(&cc->datagram);
    if (cc->dtls != nullptr) {
        cc->pl->dtlsSrv.vptr->destroy_connection(cc->dtls);
        // From here on, sends, closes and incoming packets see null and are turned away, even if
        // others still hold references.
        cc->dtls = nullptr;
    }
    // The owner is told before the connection pointer is cleared, so it can still use that pointer
    // in its callback.
    context->closed(cc, context->ownerData);
    cc->connection = nullptr;
    // Gives up the reference held since init. This may free cc, so nothing may touch it
    // afterwards.
    vp_ref_drop(&cc->ref);
}
