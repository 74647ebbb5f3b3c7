#include "vc_coap_server.h"

#include "vc_client_connection.h"
#include "vc_connection.h"
#include "vc_device.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <stdio.h>
#include <string.h>

static const char* LOG_MODULE = "coap_server";

static void send_step(struct vc_coap_server* server);

static void notify_cb(void* userData)
{
    struct vc_coap_server* server = (struct vc_coap_server*)userData;
    vp_event_queue_post_maybe_double(&server->pl->eq, server->sendEvent);
}

static void send_event_cb(void* userData)
{
    send_step((struct vc_coap_server*)userData);
}

static void timer_cb(void* userData)
{
    struct vc_coap_server* server = (struct vc_coap_server*)userData;
    server->timerArmed = 0;
    velto_coap_server_handle_timeout(&server->requests, vp_timestamp_now_ms(&server->pl->timestamp));
    send_step(server);
}

static void send_completed(vc_error, void* userData)
{
    struct vc_coap_server* server = (struct vc_coap_server*)userData;
    vp_communication_buffer_free(server->pl, server->sendBuffer);
    server->sendBuffer = nullptr;
    send_step(server);
}

static void schedule_timer(struct vc_coap_server* server)
{
    uint32_t deadline;
    if (!velto_coap_server_next_timeout(&server->requests, &deadline)) {
        return;
    }
    if (server->timerArmed && (int32_t)(deadline - server->currentExpiry) >= 0) {
        return;
    }
    server->currentExpiry = deadline;
    server->timerArmed = 1;
    int32_t delay = (int32_t)(deadline - vp_timestamp_now_ms(&server->pl->timestamp));
    vp_event_queue_post_timed(&server->pl->eq, server->timer, delay > 0 ? (uint32_t)delay : 0);
}

static void send_step(struct vc_coap_server* server)
{
    struct vp_platform* pl = server->pl;
    enum velto_coap_server_next_event next = velto_coap_server_next_event(&server->requests);
    if (next == VELTO_COAP_SERVER_NEXT_EVENT_WAIT) {
        schedule_timer(server);
        return;
    }
    if (next != VELTO_COAP_SERVER_NEXT_EVENT_SEND || server->sendBuffer != nullptr) {
        return;
    }
    struct vc_client_connection* peer = (struct vc_client_connection*)velto_coap_server_next_peer(&server->requests);
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr || vp_communication_buffer_size(pl, buffer) <= VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD) {
        if (buffer == nullptr) {
            VP_LOG_ERROR(LOG_MODULE, "canot allocate buffer for sending a packet from the coap server.");
        } else {
            VP_LOG_ERROR(LOG_MODULE,
                         "The communication buffer is too small for a coap packet and the dtls record overhead.");
            vp_communication_buffer_free(pl, buffer);
        }
        velto_coap_server_write_packet(&server->requests, vp_timestamp_now_ms(&pl->timestamp), nullptr, nullptr);
        vp_event_queue_post_maybe_double(&pl->eq, server->sendEvent);
        return;
    }
    uint8_t* start = vp_communication_buffer_start(pl, buffer);
    uint16_t room = (uint16_t)(vp_communication_buffer_size(pl, buffer) - VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD);
    uint8_t* end =
        velto_coap_server_write_packet(&server->requests, vp_timestamp_now_ms(&pl->timestamp), start, start + room);
    if (end == nullptr || peer == nullptr) {
        vp_communication_buffer_free(pl, buffer);
        vp_event_queue_post_maybe_double(&pl->eq, server->sendEvent);
        return;
    }
    vc_coap_packet_print("coap server send packet", start, (size_t)(end - start));
    server->sendBuffer = buffer;
    server->sendCtx.buffer = start;
    server->sendCtx.bufferSize = (uint16_t)(end - start);
    server->sendCtx.channelId = VP_DTLS_DEFAULT_CHANNEL;
    vc_error ec = vc_client_connection_async_send_data(peer, &server->sendCtx);
    if (ec != VC_EC_OK) {
        // The packet is lost; retransmission and the client's retries cover it.
        vp_communication_buffer_free(pl, buffer);
        server->sendBuffer = nullptr;
        if (ec != VC_EC_OPERATION_STARTED && ec != VC_EC_OPERATION_IN_PROGRESS) {
            vp_event_queue_post_maybe_double(&pl->eq, server->sendEvent);
        }
    }
}

vc_error vc_coap_server_init(struct vc_coap_server* server, struct vp_platform* pl, struct vc_device* core,
                             struct vp_ref* ownerRef)
{
    memset(server, 0, sizeof(*server));
    server->pl = pl;
    server->core = core;
    struct vp_allocator* allocator = vp_get_allocator();
    struct velto_common_allocator engineAllocator = {allocator->calloc, allocator->free};
    vc_error ec = vc_coap_status_to_error(velto_coap_server_init(&server->server, server, &engineAllocator));
    if (ec != VC_EC_OK) {
        return ec;
    }
    velto_coap_server_set_logger(&server->server, &core->commonLogger);
    velto_coap_server_requests_init(&server->requests, &server->server, &notify_cb, server);
    velto_coap_server_set_max_request_payload(&server->requests, VC_COAP_SERVER_MAX_REQUEST_PAYLOAD);
    vu_llist_node_init(&server->sendCtx.sendListNode);
    server->initialised = 1;
    ec = vp_event_queue_create_event(&pl->eq, &send_event_cb, server, &server->sendEvent);
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &timer_cb, server, &server->timer);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &server->sendCtx.ev, &send_completed, server, ownerRef);
    }
    return ec;
}

void vc_coap_server_deinit(struct vc_coap_server* server)
{
    if (!server->initialised) {
        return;
    }
    velto_coap_server_requests_deinit(&server->requests);
    velto_coap_server_deinit(&server->server);
    vp_event_queue_destroy_event(&server->pl->eq, server->sendEvent);
    vp_event_queue_destroy_event(&server->pl->eq, server->timer);
    vp_completion_event_deinit(&server->sendCtx.ev);
    if (server->sendBuffer != nullptr) {
        vp_communication_buffer_free(server->pl, server->sendBuffer);
        server->sendBuffer = nullptr;
    }
    server->initialised = 0;
}

void vc_coap_server_handle_packet(struct vc_coap_server* server, struct vc_client_connection* cc,
                                  const uint8_t* buffer, uint16_t bufferSize)
{
    vc_coap_packet_print("coap server handle packet", buffer, bufferSize);
    velto_coap_server_handle_packet(&server->requests, vp_timestamp_now_ms(&server->pl->timestamp), cc, buffer,
                                    bufferSize);
    send_step(server);
}

void vc_coap_server_remove_connection(struct vc_coap_server* server, struct vc_client_connection* cc)
{
    VP_LOG_TRACE(LOG_MODULE, "Removing connection from coap server.");
    velto_coap_server_remove_connection(&server->requests, cc);
}

static void handle_request(struct velto_coap_server_request* request, void* userData)
{
    struct vc_coap_server_resource* resource = (struct vc_coap_server_resource*)userData;
    struct vc_coap_server_request* handle =
        (struct vc_coap_server_request*)vp_calloc(1, sizeof(struct vc_coap_server_request));
    if (handle == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Out of memory, cannot handle the CoAP request");
        velto_coap_server_send_error_response(request, (5 << 5) | 0, nullptr);
        velto_coap_server_request_free(request);
        return;
    }
    handle->request = request;
    handle->core = resource->core;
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
    uint8_t engineMethod = (method >= VELTO_COAP_SERVER_POST && method <= VELTO_COAP_SERVER_DELETE)
                               ? method
                               : (uint8_t)VELTO_COAP_SERVER_GET;
    resource->core = server->core;
    resource->handler = handler;
    resource->userData = userData;
    velto_coap_error ec =
        velto_coap_server_add_resource(&server->server, engineMethod, segments, &handle_request, resource,
                                       &resource->slot);
    if (ec != VELTO_COAP_ERROR_OK) {
        vp_free(resource);
        return ec;
    }
    *resourceOut = resource;
    return VELTO_COAP_ERROR_OK;
}

void vc_coap_server_resource_free(struct vc_coap_server_resource* resource)
{
    if (resource == nullptr) {
        return;
    }
    if (resource->slot != nullptr && resource->slot->userData == resource) {
        resource->slot->handler = nullptr;
        resource->slot->userData = nullptr;
    }
    vp_free(resource);
}

void vc_coap_server_request_free(struct vc_coap_server_request* request)
{
    velto_coap_server_request_free(request->request);
    vp_free(request);
}

struct vc_connection* vc_coap_server_request_get_connection(struct vc_coap_server_request* request)
{
    if (request->request->peer == nullptr) {
        return nullptr;
    }
    return vc_connections_connection_from_client_connection(&request->core->connections,
                                                            (struct vc_client_connection*)request->request->peer);
}

uint64_t vc_coap_server_request_get_connection_ref(struct vc_coap_server_request* request)
{
    struct vc_connection* connection = vc_coap_server_request_get_connection(request);
    return connection != nullptr ? connection->connectionRef : 0;
}

bool vc_coap_server_request_get_connection_id(struct vc_coap_server_request* request, uint8_t* connectionId)
{
    struct vc_client_connection* cc = (struct vc_client_connection*)request->request->peer;
    if (cc == nullptr) {
        return false;
    }
    memcpy(connectionId, cc->header + 1, 14);
    return true;
}

int32_t vc_coap_server_request_get_content_format(struct vc_coap_server_request* request)
{
    return request->request->hasRequestContentFormat ? (int32_t)request->request->requestContentFormat : -1;
}

const char* vc_coap_server_request_get_parameter(struct vc_coap_server_request* request, const char* name)
{
    return velto_coap_server_request_get_parameter(request->request, name);
}

bool vc_coap_server_request_get_payload(struct vc_coap_server_request* request, void** payload, size_t* length)
{
    if (request->request->requestPayloadLength == 0) {
        return false;
    }
    *payload = request->request->requestPayload;
    *length = request->request->requestPayloadLength;
    return true;
}

void vc_coap_server_response_set_code(struct vc_coap_server_request* request, uint8_t code)
{
    velto_coap_server_response_set_code(request->request, code);
}

void vc_coap_server_response_set_code_human(struct vc_coap_server_request* request, uint16_t code)
{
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

velto_coap_error vc_coap_server_response_ready(struct vc_coap_server_request* request)
{
    return velto_coap_server_send_response(request->request);
}

velto_coap_error vc_coap_server_send_error_response(struct vc_coap_server_request* request, uint8_t code,
                                                    const char* text)
{
    return velto_coap_server_send_error_response(request->request, code, text);
}

// Packet log.

static const char* type_text(uint8_t type)
{
    switch (type) {
        case VELTO_COAP_TYPE_CONFIRMABLE: return "CON";
        case VELTO_COAP_TYPE_NON_CONFIRMABLE: return "NON";
        case VELTO_COAP_TYPE_ACKNOWLEDGMENT: return "ACK";
        case VELTO_COAP_TYPE_RESET: return "RST";
        default: return "UNKNOWN";
    }
}

static const char* option_name(uint16_t number)
{
    switch (number) {
        case 1: return "IF_MATCH";
        case 3: return "URI_HOST";
        case 4: return "ETAG";
        case 5: return "IF_NONE_MATCH";
        case 7: return "URI_PORT";
        case 8: return "LOCATION_PATH";
        case 11: return "URI_PATH";
        case 12: return "CONTENT_FORMAT";
        case 14: return "MAX_AGE";
        case 15: return "URI_QUERY";
        case 17: return "ACCEPT";
        case 20: return "LOCATION_QUERY";
        case 28: return "SIZE2";
        case 35: return "PROXY_URI";
        case 39: return "PROXY_SCHEME";
        case 60: return "OPTION_SIZE1";
        default: return nullptr;
    }
}

namespace {
// Appends to a fixed buffer and remembers whether everything fitted.
struct LineWriter {
    char* out;
    size_t size;
    size_t used;
    bool overflow;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (overflow) {
            return;
        }
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(out + used, size - used, fmt, args);
        va_end(args);
        if (n < 0 || (size_t)n >= size - used) {
            overflow = true;
            return;
        }
        used += (size_t)n;
    }
};
}  // namespace

bool vc_coap_packet_format(const char* prefix, const uint8_t* buffer, size_t bufferSize, char* out, size_t outSize)
{
    LineWriter w = {out, outSize, 0, false};
    out[0] = '\0';
    struct velto_coap_message m;
    if (!velto_coap_decode_message(buffer, bufferSize, &m)) {
        w.add("%sInvalid packet", prefix);
        return !w.overflow;
    }
    w.add("%s", prefix);
    w.add("Type: %s, Code: ", type_text(m.type));
    uint8_t code = (uint8_t)m.code;
    uint8_t cls = (uint8_t)(code >> 5);
    uint8_t detail = (uint8_t)(code & 0x1F);
    if (cls == 0) {
        static const char* methods[] = {"EMPTY", "GET", "POST", "PUT", "DELETE"};
        if (detail <= 4) {
            w.add("%s", methods[detail]);
        } else {
            w.add("UNKNOWN(%hhu)", code);
        }
    } else if (cls >= 2 && cls <= 5) {
        w.add("%hhu%02hhu", cls, detail);
    } else {
        w.add("UNKNOWN(%hhu)", code);
    }
    w.add(", MessageId: %d, Token: ", m.messageId);
    for (uint8_t i = 0; i < m.tokenLength; i++) {
        w.add("%02x", m.token[i]);
    }
    w.add(", Options:");
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, m.options, m.options + m.optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        int length = (int)(it.valueEnd - it.valueBegin);
        uint32_t value = 0;
        bool small = velto_coap_read_uint(it.valueBegin, it.valueEnd, 3, &value);
        switch (it.option) {
            case 11: w.add(", Uri-Path: %.*s", length, (const char*)it.valueBegin); continue;
            case 3: w.add(", Uri-Host: %.*s", length, (const char*)it.valueBegin); continue;
            case 7:
                if (small) {
                    w.add(", Uri-Port: %u", value);
                    continue;
                }
                break;
            case 23:
            case 27:
                if (small) {
                    w.add(", %s: %u/%hhu/%hu", it.option == 27 ? "Block1" : "Block2", value >> 4,
                          (uint8_t)((value >> 3) & 1), (uint16_t)(16u << (value & 7)));
                    continue;
                }
                break;
            default: break;
        }
        const char* name = option_name(it.option);
        if (name != nullptr) {
            w.add(", %s: OptionDataLength: %u", name, (unsigned)length);
        } else {
            w.add(", UNKNOWN(%hu): OptionDataLength: %u", it.option, (unsigned)length);
        }
    }
    w.add(", Payload Length: %d", (int)m.payloadLength);
    return !w.overflow;
}

void vc_coap_packet_print(const char* prefix, const uint8_t* buffer, size_t bufferSize)
{
    if (!vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
        return;
    }
    char* line = (char*)vp_calloc(1, 1024);
    if (line == nullptr) {
        return;
    }
    if (vc_coap_packet_format(prefix, buffer, bufferSize, line, 1024)) {
        VP_LOG_TRACE(LOG_MODULE, "%s", line);
    } else {
        VP_LOG_TRACE(LOG_MODULE, "Can not print coap packet");
    }
    vp_free(line);
}
