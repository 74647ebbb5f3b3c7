#include "vc_coap_client.h"

#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "coap_client";

static void send_step(void* owner);

static void timer_expired(void* owner)
{
    struct vc_coap_client* client = (struct vc_coap_client*)owner;
    velto_coap_client_handle_timeout(&client->client, vp_timestamp_now_ms(&client->pl->timestamp));
    send_step(client);
}

// The packet due cannot be written: the engine ends its request (or drops a
// pending ACK or RST) when asked to write into no space.
static void drop_due_packet(struct vc_coap_client* client, uint32_t now)
{
    void* connection = nullptr;
    velto_coap_client_create_packet(&client->client, now, nullptr, nullptr, &connection);
    vc_coap_driver_post_step(&client->driver);
}

static void send_packet(struct vc_coap_client* client, uint32_t now)
{
    struct vp_platform* pl = client->pl;
    uint8_t* start = nullptr;
    uint16_t room = 0;
    bool outOfMemory = false;
    struct vp_communication_buffer* buffer = vc_coap_driver_new_buffer(&client->driver, &start, &room, &outOfMemory);
    if (buffer == nullptr) {
        drop_due_packet(client, now);
        return;
    }
    void* connection = nullptr;
    uint8_t* end = velto_coap_client_create_packet(&client->client, now, start, start + room, &connection);
    if (end == nullptr || connection == nullptr) {
        vp_communication_buffer_free(pl, buffer);
        vc_coap_driver_post_step(&client->driver);
        return;
    }
    struct vp_dtls_send_context* ctx = vc_coap_driver_hold(&client->driver, buffer, start, (uint16_t)(end - start));
    vc_coap_driver_sent(&client->driver,
                        pl->dtlsCli.vptr->async_send((struct vp_dtls_cli_connection*)connection, ctx));
}

static void send_step(void* owner)
{
    struct vc_coap_client* client = (struct vc_coap_client*)owner;
    uint32_t now = vp_timestamp_now_ms(&client->pl->timestamp);
    switch (velto_coap_client_get_next_event(&client->client, now)) {
        case VELTO_COAP_CLIENT_EVENT_CALLBACK:
            // Further callbacks run from the event, so one callback that
            // frees the attacher's state never re-enters this loop.
            vc_coap_driver_post_step(&client->driver);
            velto_coap_client_handle_callback(&client->client);
            break;
        case VELTO_COAP_CLIENT_EVENT_SEND:
            if (client->driver.sendBuffer == nullptr) {
                send_packet(client, now);
            }
            break;
        case VELTO_COAP_CLIENT_EVENT_WAIT:
            vc_coap_driver_arm_timer(&client->driver, velto_coap_client_get_next_timeout(&client->client, now), now);
            break;
        default: break;
    }
}

vc_error vc_coap_client_init(struct vc_coap_client* client, struct vp_platform* pl, struct vp_ref* ownerRef)
{
    memset(client, 0, sizeof(*client));
    client->pl = pl;
    struct vp_allocator* allocator = vp_get_allocator();
    struct velto_common_allocator engineAllocator = {allocator->calloc, allocator->free};
    vc_error ec = vc_coap_status_to_error((velto_coap_error)velto_coap_client_init(
        &client->client, &engineAllocator, &vc_coap_driver_notify, &client->driver));
    if (ec != VC_EC_OK) {
        return ec;
    }
    client->initialised = 1;
    return vc_coap_driver_init(&client->driver, pl, LOG_MODULE, &send_step, &timer_expired, client, ownerRef);
}

void vc_coap_client_deinit(struct vc_coap_client* client)
{
    if (!client->initialised) {
        return;
    }
    vc_coap_driver_deinit(&client->driver);
    velto_coap_client_deinit(&client->client);
    client->initialised = 0;
}

void vc_coap_client_stop(struct vc_coap_client* client)
{
    velto_coap_client_stop(&client->client);
    send_step(client);
    vc_coap_driver_cancel_timer(&client->driver);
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
