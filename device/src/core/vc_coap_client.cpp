#include "vc_coap_client.h"

#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "coap_client";

static void send_step(struct vc_coap_client* client);

static void notify_cb(void* userData)
{
    struct vc_coap_client* client = (struct vc_coap_client*)userData;
    vp_event_queue_post_maybe_double(&client->pl->eq, client->sendEvent);
}

static void send_event_cb(void* userData)
{
    send_step((struct vc_coap_client*)userData);
}

static void timer_cb(void* userData)
{
    struct vc_coap_client* client = (struct vc_coap_client*)userData;
    client->timerArmed = 0;
    velto_coap_client_handle_timeout(&client->client, vp_timestamp_now_ms(&client->pl->timestamp));
    send_step(client);
}

static void send_completed(vc_error, void* userData)
{
    struct vc_coap_client* client = (struct vc_coap_client*)userData;
    vp_communication_buffer_free(client->pl, client->sendBuffer);
    client->sendBuffer = nullptr;
    send_step(client);
}

static void schedule_timer(struct vc_coap_client* client, uint32_t now)
{
    uint32_t deadline = velto_coap_client_get_next_timeout(&client->client, now);
    if (client->timerArmed && (int32_t)(deadline - client->timerDeadline) >= 0) {
        return;
    }
    client->timerDeadline = deadline;
    client->timerArmed = 1;
    int32_t delay = (int32_t)(deadline - now);
    vp_event_queue_post_timed(&client->pl->eq, client->timer, delay > 0 ? (uint32_t)delay : 0);
}

// The packet due cannot be written: the engine ends its request (or drops a
// pending ACK or RST) when asked to write into no space.
static void drop_due_packet(struct vc_coap_client* client, uint32_t now)
{
    void* connection = nullptr;
    velto_coap_client_create_packet(&client->client, now, nullptr, nullptr, &connection);
    vp_event_queue_post_maybe_double(&client->pl->eq, client->sendEvent);
}

static void send_packet(struct vc_coap_client* client, uint32_t now)
{
    struct vp_platform* pl = client->pl;
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer != nullptr && vp_communication_buffer_size(pl, buffer) <= VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD) {
        VP_LOG_ERROR(LOG_MODULE, "The communication buffer is too small for a coap packet and the dtls record overhead.");
        vp_communication_buffer_free(pl, buffer);
        buffer = nullptr;
    }
    if (buffer == nullptr) {
        drop_due_packet(client, now);
        return;
    }
    uint8_t* start = vp_communication_buffer_start(pl, buffer);
    uint16_t room = (uint16_t)(vp_communication_buffer_size(pl, buffer) - VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD);
    void* connection = nullptr;
    uint8_t* end = velto_coap_client_create_packet(&client->client, now, start, start + room, &connection);
    if (end == nullptr || connection == nullptr) {
        vp_communication_buffer_free(pl, buffer);
        vp_event_queue_post_maybe_double(&pl->eq, client->sendEvent);
        return;
    }
    client->sendBuffer = buffer;
    client->sendCtx.buffer = start;
    client->sendCtx.bufferSize = (uint16_t)(end - start);
    client->sendCtx.channelId = VP_DTLS_DEFAULT_CHANNEL;
    vc_error ec = pl->dtlsCli.vptr->async_send((struct vp_dtls_cli_connection*)connection, &client->sendCtx);
    if (ec != VC_EC_OK) {
        // The packet is lost; retransmission covers a confirmable request.
        vp_communication_buffer_free(pl, buffer);
        client->sendBuffer = nullptr;
        if (ec != VC_EC_OPERATION_IN_PROGRESS && ec != VC_EC_OPERATION_STARTED) {
            vp_event_queue_post_maybe_double(&pl->eq, client->sendEvent);
        }
    }
}

static void send_step(struct vc_coap_client* client)
{
    uint32_t now = vp_timestamp_now_ms(&client->pl->timestamp);
    switch (velto_coap_client_get_next_event(&client->client, now)) {
        case VELTO_COAP_CLIENT_EVENT_CALLBACK:
            // Further callbacks run from the event, so one callback that
            // frees the attacher's state never re-enters this loop.
            vp_event_queue_post_maybe_double(&client->pl->eq, client->sendEvent);
            velto_coap_client_handle_callback(&client->client);
            break;
        case VELTO_COAP_CLIENT_EVENT_SEND:
            if (client->sendBuffer == nullptr) {
                send_packet(client, now);
            }
            break;
        case VELTO_COAP_CLIENT_EVENT_WAIT: schedule_timer(client, now); break;
        default: break;
    }
}

vc_error vc_coap_client_init(struct vc_coap_client* client, struct vp_platform* pl, struct vp_ref* ownerRef)
{
    memset(client, 0, sizeof(*client));
    client->pl = pl;
    struct vp_allocator* allocator = vp_get_allocator();
    struct velto_common_allocator engineAllocator = {allocator->calloc, allocator->free};
    vc_error ec = vc_coap_status_to_error(
        (velto_coap_error)velto_coap_client_init(&client->client, &engineAllocator, &notify_cb, client));
    if (ec != VC_EC_OK) {
        return ec;
    }
    vu_llist_node_init(&client->sendCtx.sendListNode);
    client->initialised = 1;
    ec = vp_event_queue_create_event(&pl->eq, &send_event_cb, client, &client->sendEvent);
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &timer_cb, client, &client->timer);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &client->sendCtx.ev, &send_completed, client, ownerRef);
    }
    return ec;
}

void vc_coap_client_deinit(struct vc_coap_client* client)
{
    if (!client->initialised) {
        return;
    }
    if (client->sendEvent != nullptr) {
        vp_event_queue_destroy_event(&client->pl->eq, client->sendEvent);
    }
    if (client->timer != nullptr) {
        vp_event_queue_destroy_event(&client->pl->eq, client->timer);
    }
    vp_completion_event_deinit(&client->sendCtx.ev);
    if (client->sendBuffer != nullptr) {
        vp_communication_buffer_free(client->pl, client->sendBuffer);
        client->sendBuffer = nullptr;
    }
    velto_coap_client_deinit(&client->client);
    client->initialised = 0;
}

void vc_coap_client_stop(struct vc_coap_client* client)
{
    velto_coap_client_stop(&client->client);
    send_step(client);
    if (client->timer != nullptr) {
        vp_event_queue_cancel(&client->pl->eq, client->timer);
    }
    client->timerArmed = 0;
}

void vc_coap_client_handle_packet(struct vc_coap_client* client, const uint8_t* buffer, uint16_t bufferSize,
                                  struct vp_dtls_cli_connection* connection)
{
    int status = velto_coap_client_handle_packet(&client->client, vp_timestamp_now_ms(&client->pl->timestamp),
                                                 buffer, bufferSize, connection);
    VP_LOG_TRACE(LOG_MODULE, "coap handling packet with status %i: ", status);
    if (status == 1) {
        VP_LOG_ERROR(LOG_MODULE, "velto_coap_client_handle_packet failed with status: %d", status);
    }
    send_step(client);
}

void vc_coap_client_remove_connection(struct vc_coap_client* client, struct vp_dtls_cli_connection* connection)
{
    velto_coap_client_remove_connection(&client->client, connection);
}

struct velto_coap_client* vc_coap_client_get_client(struct vc_coap_client* client)
{
    return &client->client;
}

enum vc_coap_client_cbor_result vc_coap_client_new_cbor_request(
    struct vc_coap_client* client, uint8_t method, size_t segmentCount, const char* const* segments,
    vc_coap_client_payload_writer writer, const void* source, velto_coap_client_request_callback callback,
    void* userData, void* connection, struct velto_coap_client_request** out)
{
    static const uint16_t CONTENT_FORMAT_CBOR = 60;
    size_t size = writer(source, nullptr, 0);
    if (size == 0) {
        return VC_COAP_CLIENT_CBOR_SIZE_FAILED;
    }
    uint8_t* payload = (uint8_t*)vp_calloc(1, size);
    if (payload == nullptr) {
        return VC_COAP_CLIENT_CBOR_OUT_OF_MEMORY;
    }
    if (writer(source, payload, size) != size) {
        vp_free(payload);
        return VC_COAP_CLIENT_CBOR_ENCODE_FAILED;
    }
    struct velto_coap_client_request* request =
        velto_coap_client_request_new(&client->client, method, segmentCount, segments, callback, userData, connection);
    int status = request != nullptr ? velto_coap_client_request_set_payload(request, payload, size) : 1;
    vp_free(payload);
    if (status != 0) {
        velto_coap_client_request_free(request);
        return VC_COAP_CLIENT_CBOR_OUT_OF_MEMORY;
    }
    velto_coap_client_request_set_content_format(request, CONTENT_FORMAT_CBOR);
    *out = request;
    return VC_COAP_CLIENT_CBOR_OK;
}
