/*
 * Runs the CoAP engine for requests that travel over DTLS client connections. The engine decides
 * what is due and send_step acts on it, while the shared driver supplies the event, the timer and
 * the buffer for the packet in flight. Incoming packets are fed to the engine and followed by a
 * step, so that their results are acted on. Requests are built separately and only handed back to
 * the caller, who executes them.
 */
#include "vc_coap_client.h"

#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "coap_client";

static void timeout(void* owner, uint32_t now)
{
    velto_coap_client_handle_timeout(&((struct vc_coap_client*)owner)->client, now);
}

// Every request of this client goes over the attacher's DTLS client
// connection that the engine names for the packet.
static uint8_t* write_packet(void* owner, uint32_t now, uint8_t* start, uint8_t* end, void** peer)
{
    return velto_coap_client_create_packet(&((struct vc_coap_client*)owner)->client, now, start, end, peer);
}

// The driver treats peer as opaque; it is the connection pointer that the engine gave out in
// write_packet, hence the cast.
static vc_error send_packet(void* owner, void* peer, struct vp_dtls_send_context* send)
{
    struct vp_platform* pl = ((struct vc_coap_client*)owner)->pl;
    return pl->dtlsCli.vptr->async_send((struct vp_dtls_cli_connection*)peer, send);
}

// Handles one engine event per run and leaves the next run to something else: a callback posts the
// event, a packet continues from its completion, and a wait ends when the timer fires. Any other
// event arranges nothing.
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
        case VELTO_COAP_CLIENT_EVENT_SEND: vc_coap_driver_send_next(&client->driver, now); break;
        case VELTO_COAP_CLIENT_EVENT_WAIT:
            vc_coap_driver_arm_timer(&client->driver, velto_coap_client_get_next_timeout(&client->client, now), now);
            break;
        default: break;
    }
}

// The initialisers are positional and must follow the field order step, timeout, write, send.
// Static storage lets the table outlive every driver that points to it.
static const struct vc_coap_driver_engine ENGINE = {&send_step, &timeout, &write_packet, &send_packet};

vc_error vc_coap_client_init(struct vc_coap_client* client, struct vp_platform* pl, struct vp_ref* ownerRef)
{
    memset(client, 0, sizeof(*client));
    client->pl = pl;
    struct vp_allocator* allocator = vp_get_allocator();
    struct velto_common_allocator engineAllocator = {allocator->calloc, allocator->free};
    // The engine gets the address of the embedded driver for its notifications, so the client
    // record must not be moved after this.
    vc_error ec = vc_coap_status_to_error((velto_coap_error)velto_coap_client_init(
        &client->client, &engineAllocator, &vc_coap_driver_notify, &client->driver));
    if (ec != VC_EC_OK) {
        return ec;
    }
    // Set before the driver is initialised, so that if the driver fails, deinit still releases the
    // engine and whatever the driver managed to create.
    client->initialised = 1;
    return vc_coap_driver_init(&client->driver, pl, LOG_MODULE, &ENGINE, client, ownerRef);
}

void vc_coap_client_deinit(struct vc_coap_client* client)
{
    if (!client->initialised) {
        return;
    }
    // The driver goes first: its events call into the engine, so they must be gone before the
    // engine is.
    vc_coap_driver_deinit(&client->driver);
    velto_coap_client_deinit(&client->client);
    client->initialised = 0;
}

void vc_coap_client_stop(struct vc_coap_client* client)
{
    velto_coap_client_stop(&client->client);
    send_step(client);
    // Comes after the step, which may itself arm the timer when the engine answers with a wait.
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
    // Runs whatever the status was, since the packet may have made a callback or a reply due.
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

// Runs the writer twice, first to count and then to fill a buffer of exactly that size. If it
// counts 120 bytes, the second pass must also return 120; 118 or 130 ends in
// VC_COAP_CLIENT_CBOR_ENCODE_FAILED. The out pointer is written only on success, so the caller
// must not read it after any other result.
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
    // The 1 stands in for a request that could not be created, so that both failures share the
    // clean-up below and are reported as out of memory.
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
