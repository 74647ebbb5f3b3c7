/*
 * Connects the CoAP server engine to the device's connections, timer and application handlers.
 * Incoming packets are passed to the engine, after which a send step asks it whether to send or to
 * wait; packets to send go through the driver, which calls back here to have them written and then
 * handed to the owner's sender. A request for a registered resource is wrapped in a handle and
 * given to that resource's handler, which answers through the response functions and finally frees
 * the handle. Init has to succeed before packets or resources are passed in.
 */
#include "vc_coap_server.h"

#include "vc_coap_packet_printer.h"
#include "vc_coap_status.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "coap_server";

// The driver gives back the owner set in vc_coap_driver_init, which is why the callbacks in ENGINE
// can cast it to the server.
static void timeout(void* owner, uint32_t now)
{
    velto_coap_server_handle_timeout(((struct vc_coap_server*)owner)->requests, now);
}

static uint8_t* write_packet(void* owner, uint32_t now, uint8_t* start, uint8_t* end, void** peer)
{
    struct vc_coap_server* server = (struct vc_coap_server*)owner;
    // The peer of the packet due, asked before the write moves on to the next.
    *peer = velto_coap_server_next_peer(server->requests);
    return velto_coap_server_write_packet(server->requests, now, start, end);
}

// The cast of the peer holds because the peers the engine knows are the connections passed to
// vc_coap_server_handle_packet.
static vc_error send_packet(void* owner, void* peer, struct vp_dtls_send_context* send)
{
    struct vc_coap_server* server = (struct vc_coap_server*)owner;
    vc_coap_packet_print("coap server send packet", send->buffer, send->bufferSize);
    return server->sender.send((struct vc_client_connection*)peer, send, server->sender.userData);
}

// The engine's user data is the driver, whose notify callback it calls.
static bool peer_trusted(void* userData, void* peer)
{
    struct vc_coap_server* server = (struct vc_coap_server*)((struct vc_coap_driver*)userData)->owner;
    // The check is looked up on each call, so it can be installed after init has already
    // registered this function with the engine.
    return server->peerAuthenticated != nullptr && server->peerAuthenticated((struct vc_client_connection*)peer);
}

// Does one step of what the engine asks for: arms the timer if it waits and has a deadline, or has
// the driver send the next packet. It runs as a driver callback and also directly after an
// incoming packet.
static void send_step(void* owner)
{
    struct vc_coap_server* server = (struct vc_coap_server*)owner;
    struct vp_platform* pl = server->pl;
    enum velto_coap_server_next_event next = velto_coap_server_next_event(server->requests);
    if (next == VELTO_COAP_SERVER_NEXT_EVENT_WAIT) {
        uint32_t deadline;
        if (velto_coap_server_next_timeout(server->requests, &deadline)) {
            vc_coap_driver_arm_timer(&server->driver, deadline, vp_timestamp_now_ms(&pl->timestamp));
        }
        return;
    }
    if (next == VELTO_COAP_SERVER_NEXT_EVENT_SEND) {
        vc_coap_driver_send_next(&server->driver, vp_timestamp_now_ms(&pl->timestamp));
    }
}

// The initialiser is positional, so its order must match the fields of vc_coap_driver_engine.
// Being static, the table outlives any server whose driver points to it.
static const struct vc_coap_driver_engine ENGINE = {&send_step, &timeout, &write_packet, &send_packet};

// Sets up the engine, then its limits, then the driver. The sender is copied, so the caller's
// struct may go away afterwards. When the engine cannot be allocated, the initialised flag stays 0
// and a later deinit does nothing.
vc_error vc_coap_server_init(struct vc_coap_server* server, struct vp_platform* pl, struct velto_common_log* logger,
                             const struct vc_sender* sender, struct vp_ref* ownerRef)
{
    memset(server, 0, sizeof(*server));
    server->pl = pl;
    server->sender = *sender;
    struct vp_allocator* allocator = vp_get_allocator();
    struct velto_common_allocator engineAllocator = {allocator->calloc, allocator->free};
    server->server = velto_coap_server_new(server, &engineAllocator);
    if (server->server != nullptr) {
        // The engine keeps the address of the driver inside this struct, so the server must not be
        // moved or copied once it is initialised.
        server->requests = velto_coap_server_requests_new(server->server, &vc_coap_driver_notify, &server->driver);
    }
    // If the first allocation failed, requests is still null from the memset, so this one test
    // covers both failures.
    if (server->requests == nullptr) {
        velto_coap_server_free(server->server);
        server->server = nullptr;
        return VC_EC_OUT_OF_MEMORY;
    }
    velto_coap_server_set_logger(server->server, logger);
    velto_coap_server_set_max_request_payload(server->requests, VC_COAP_SERVER_MAX_REQUEST_PAYLOAD);
    velto_coap_server_set_max_requests(server->requests, VC_COAP_SERVER_DEFAULT_MAX_REQUESTS,
                                       VC_COAP_SERVER_DEFAULT_MAX_REQUESTS_PER_CONNECTION);
    velto_coap_server_set_request_floor(server->requests, VC_COAP_SERVER_REQUEST_FLOOR_PER_CONNECTION);
    const struct velto_coap_server_upload_budget budget = {VC_COAP_SERVER_UPLOAD_BUDGET_PER_CONNECTION,
                                                           VC_COAP_SERVER_UPLOAD_BUDGET_UNAUTHENTICATED,
                                                           VC_COAP_SERVER_UPLOAD_BUDGET_TOTAL};
    velto_coap_server_set_upload_budget(server->requests, &budget, &peer_trusted);
    const struct velto_coap_server_response_budget responses = {VC_COAP_SERVER_RESPONSE_FLOOR_PER_CONNECTION,
                                                                VC_COAP_SERVER_RESPONSE_BYTES_PER_CONNECTION,
                                                                VC_COAP_SERVER_RESPONSE_BYTES_TOTAL};
    velto_coap_server_set_response_budget(server->requests, &responses);
    velto_coap_server_set_ack_hold(server->requests, VC_COAP_SERVER_ACK_HOLD_MS);
    velto_coap_server_set_answer_limits(server->requests, VC_COAP_SERVER_ANSWER_BYTES_PER_CONNECTION,
                                        VC_COAP_SERVER_ANSWER_BYTES_TOTAL);
    velto_coap_server_set_answer_floor(server->requests, VC_COAP_SERVER_ANSWER_FLOOR_ANSWERS,
                                       VC_COAP_SERVER_ANSWER_FLOOR_BYTES);
    // Set before the driver's init, so that vc_coap_server_deinit also releases the engine objects
    // when that last step returns an error.
    server->initialised = 1;
    return vc_coap_driver_init(&server->driver, pl, LOG_MODULE, &ENGINE, server, ownerRef);
}

// Call it after init, whose memset would clear the check again.
void vc_coap_server_set_peer_authenticated(struct vc_coap_server* server, vc_coap_server_peer_check check)
{
    server->peerAuthenticated = check;
}

// Frees the requests before the engine server they were created from, and the driver last because
// the engine's notify callback points to it. The flag makes a second call do nothing.
void vc_coap_server_deinit(struct vc_coap_server* server)
{
    if (!server->initialised) {
        return;
    }
    velto_coap_server_requests_free(server->requests);
    velto_coap_server_free(server->server);
    server->requests = nullptr;
    server->server = nullptr;
    vc_coap_driver_deinit(&server->driver);
    server->initialised = 0;
}

void vc_coap_server_set_hash_key(struct vc_coap_server* server, const uint8_t* key)
{
    velto_coap_server_set_hash_key(server->requests, key);
}

void vc_coap_server_handle_packet(struct vc_coap_server* server, struct vc_client_connection* cc,
                                  const uint8_t* buffer, uint16_t bufferSize)
{
    vc_coap_packet_print("coap server handle packet", buffer, bufferSize);
    velto_coap_server_handle_packet(server->requests, vp_timestamp_now_ms(&server->pl->timestamp), cc, buffer,
                                    bufferSize);
    // The packet may have made an answer due or changed the next deadline, so the engine is asked
    // at once instead of at the next timer.
    send_step(server);
}

// The engine knows the connection only by its pointer and returns it as the peer to send to, so
// this has to come before the connection is freed.
void vc_coap_server_remove_connection(struct vc_coap_server* server, struct vc_client_connection* cc)
{
    VP_LOG_TRACE(LOG_MODULE, "Removing connection from coap server.");
    velto_coap_server_remove_connection(server->requests, cc);
}

// The engine calls this for a matching request, with the resource from vc_coap_server_add_resource
// as user data. The handle then belongs to the handler, which may keep it after returning and must
// release it with vc_coap_server_request_free.
static void handle_request(struct velto_coap_server_request* request, void* userData)
{
    struct vc_coap_server_resource* resource = (struct vc_coap_server_resource*)userData;
    struct vc_coap_server_request* handle =
        (struct vc_coap_server_request*)vp_calloc(1, sizeof(struct vc_coap_server_request));
    // Without a handle the application never learns of the request, so it is answered and freed
    // here; otherwise nobody would release it.
    if (handle == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Out of memory, cannot handle the CoAP request");
        velto_coap_server_send_error_response(request, VELTO_COAP_CODE_INTERNAL_SERVER_ERROR, nullptr);
        velto_coap_server_request_free(request);
        return;
    }
    handle->request = request;
    // The handler may free the handle before it returns, so the handle must not be touched after
    // this call.
    resource->handler(handle, resource->userData);
}

velto_coap_error vc_coap_server_add_resource(struct vc_coap_server* server, uint8_t method, const char** segments,
                                             vc_coap_server_resource_handler handler, void* userData,
                                             struct vc_coap_server_resource** resourceOut)
{
    struct vc_coap_server_resource* resource =
        (struct vc_coap_server_resource*)vp_calloc(1, sizeof(struct vc_coap_server_resource));
    if (resource == nullptr) {
        return VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    // The test relies on POST, PUT and DELETE being consecutive: 3 passes through as PUT, while 0
    // and 9 both register as GET.
    uint8_t engineMethod = (method >= VELTO_COAP_SERVER_POST && method <= VELTO_COAP_SERVER_DELETE)
                               ? method
                               : (uint8_t)VELTO_COAP_SERVER_GET;
    // Filled in before registration, so the engine never holds a resource without its handler.
    resource->handler = handler;
    resource->userData = userData;
    velto_coap_error ec =
        velto_coap_server_add_resource(server->server, engineMethod, segments, &handle_request, resource,
                                       &resource->slot);
    // On failure the resource is freed and resourceOut is left unwritten, so the caller has
    // nothing to release.
    if (ec != VELTO_COAP_ERROR_OK) {
        vp_free(resource);
        return ec;
    }
    *resourceOut = resource;
    return VELTO_COAP_ERROR_OK;
}

// Requests already handed out survive this, since their handles hold no pointer to the resource.
void vc_coap_server_resource_free(struct vc_coap_server_resource* resource)
{
    if (resource == nullptr) {
        return;
    }
    // The slot is cleared only while it still points to this resource. If another registration has
    // taken it over, that one's handler stays in place.
    if (resource->slot != nullptr && resource->slot->userData == resource) {
        resource->slot->handler = nullptr;
        resource->slot->userData = nullptr;
    }
    vp_free(resource);
}

// Releases the engine's request first, as it is reached through the handle. The handle is invalid
// afterwards, whether or not an answer was sent.
void vc_coap_server_request_free(struct vc_coap_server_request* request)
{
    velto_coap_server_request_free(request->request);
    vp_free(request);
}

int32_t vc_coap_server_request_get_content_format(struct vc_coap_server_request* request)
{
    return velto_coap_server_request_get_content_format(request->request);
}

const char* vc_coap_server_request_get_parameter(struct vc_coap_server_request* request, const char* name)
{
    return velto_coap_server_request_get_parameter(request->request, name);
}

// Makes no copy: the caller gets the engine's own pointer and must neither free it nor write to
// it, although the const is cast away. On false both outputs are left as they were.
bool vc_coap_server_request_get_payload(struct vc_coap_server_request* request, void** payload, size_t* length)
{
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    if (!velto_coap_server_request_get_payload(request->request, &body, &bodyLength)) {
        return false;
    }
    *payload = (void*)body;
    *length = bodyLength;
    return true;
}

// Takes the code as the single byte sent in the packet; vc_coap_server_response_set_code_human
// takes the decimal form.
void vc_coap_server_response_set_code(struct vc_coap_server_request* request, uint8_t code)
{
    velto_coap_server_response_set_code(request->request, code);
}

void vc_coap_server_response_set_code_human(struct vc_coap_server_request* request, uint16_t code)
{
    // The class goes into the top three bits: 205 becomes 2 * 32 + 5 = 69 and 404 becomes 4 * 32 +
    // 4 = 132. Nothing is range-checked, so the class must be at most 7 and the detail at most 31.
    velto_coap_server_response_set_code(request->request, (uint8_t)((code / 100) * 32 + code % 100));
}

void vc_coap_server_response_set_content_format(struct vc_coap_server_request* request, uint16_t format)
{
    velto_coap_server_response_set_content_format(request->request, format);
}

velto_coap_error vc_coap_server_response_set_payload(struct vc_coap_server_request* request, const void* data,
                                                     size_t length)
{
    return velto_coap_server_response_set_payload(request->request, data, length);
}

// Sends what the setters have put together, so code, format and payload come first. The handle is
// not freed here and still needs vc_coap_server_request_free.
velto_coap_error vc_coap_server_response_ready(struct vc_coap_server_request* request)
{
    return velto_coap_server_send_response(request->request);
}

// Answers in one call, without the setters. The code is the packed byte, so 4.04 is passed as 132,
// not 404, and the handle remains the caller's to free.
velto_coap_error vc_coap_server_send_error_response(struct vc_coap_server_request* request, uint8_t code,
                                                    const char* text)
{
    return velto_coap_server_send_error_response(request->request, code, text);
}
