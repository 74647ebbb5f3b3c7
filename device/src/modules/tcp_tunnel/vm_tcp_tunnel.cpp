/*
 * Answers CoAP GET requests that list the device's tunnel services, describe one or ask to connect
 * to one, and closes services and their connections when they are removed. A handler puts an
 * authorization question and hands the request to a verdict callback, which sends either an error
 * or a CBOR body. The request has one owner at a time, and answer_error and answer_cbor both end
 * its life, so nothing may use it after them. Services can vanish while a question is open, so the
 * verdict finds them by id again. The module's core pointer marks it as initialised and gives
 * access to the CoAP server and the authorization functions.
 */
#include "vm_tcp_tunnel.h"

#include <core/vc_coap_server_connection.h>
#include <core/vc_coap_status.h>
#include <core/vc_device.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_cbor_writer.h>
#include <util/vu_ip.h>

#include <string.h>

static const char* LOG_MODULE = "tcp_tunnel";

static const uint16_t CONTENT_FORMAT_CBOR = 60;

// The action is the only thing in a question that separates describing a service from connecting
// to it, so the two must stay distinct.
static const char* ACTION_LIST = "TcpTunnel:ListServices";
static const char* ACTION_GET = "TcpTunnel:GetService";
static const char* ACTION_CONNECT = "TcpTunnel:Connect";

// Takes the code as a decimal number, so 404 is sent as 4.04. The request is freed here, and
// callers return straight after.
static void answer_error(struct vc_coap_server_request* request, uint16_t code, const char* text)
{
    vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(code), text);
    vc_coap_server_request_free(request);
}

// The shape shared by both encoders, so that answer_cbor can size and fill a buffer for either.
// The subject is untyped: encode_services must get the module and encode_service a service.
typedef bool (*encode_function)(void* subject, uint8_t* buffer, size_t size, size_t* stillNeeded);

// Sizes, encodes and sends a 2.05 CBOR answer; 5.00 when that fails. The
// request is freed in every case.
static void answer_cbor(struct vc_coap_server_request* request, encode_function encode, void* subject)
{
    // The first pass has no buffer and only counts the bytes.
    size_t needed = 0;
    if (!encode(subject, nullptr, 0, &needed)) {
        answer_error(request, 500, nullptr);
        return;
    }
    // At least one byte is asked for, because an allocator may return NULL for a size of zero and
    // that would look like running out of memory.
    uint8_t* buffer = (uint8_t*)vp_calloc(1, needed > 0 ? needed : 1);
    size_t stillNeeded = 0;
    // The second pass must fit exactly into the size the first one found. Anything still needed
    // means a truncated body, which is answered with 5.00 instead of being sent.
    if (buffer == nullptr || !encode(subject, buffer, needed, &stillNeeded) || stillNeeded != 0) {
        vp_free(buffer);
        answer_error(request, 500, nullptr);
        return;
    }
    vc_coap_server_response_set_code_human(request, 205);
    vc_coap_server_response_set_content_format(request, CONTENT_FORMAT_CBOR);
    if (vc_coap_server_response_set_payload(request, buffer, needed) != VELTO_COAP_ERROR_OK) {
        vp_free(buffer);
        answer_error(request, 500, nullptr);
        return;
    }
    vp_free(buffer);
    // The response is handed over before the request is freed, because it is built inside the
    // request.
    vc_coap_server_response_ready(request);
    vc_coap_server_request_free(request);
}

// ---- encoding -----------------------------------------------------------

bool vm_tcp_tunnel_service_encode(const struct vm_tcp_tunnel_service* service, uint8_t* buffer, size_t size,
                                  size_t* stillNeeded)
{
    struct vu_cbor_writer w;
    vu_cbor_writer_init(&w, buffer, size);
    // A map of indefinite length needs no count in front, so the metadata can be written while
    // walking it. Each start needs its own break below.
    vu_cbor_write_indef_map_start(&w);
    // The chain stops at the first text that cannot be written, and the whole encoding is then
    // given up.
    bool ok = vu_cbor_write_text(&w, "Id") && vu_cbor_write_text(&w, service->id) &&
              vu_cbor_write_text(&w, "Type") && vu_cbor_write_text(&w, service->type) &&
              vu_cbor_write_text(&w, "Host") && vu_cbor_write_text(&w, vu_ip_to_string(&service->address)) &&
              vu_cbor_write_text(&w, "Port");
    if (!ok) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to encode service to Cbor");
        return false;
    }
    // Integers take as few bytes as they need: port 1 is the single byte 0x01, port 8080 the three
    // bytes 0x19 0x1F 0x90.
    vu_cbor_write_uint(&w, service->port);
    vu_cbor_write_text(&w, "StreamPort");
    vu_cbor_write_uint(&w, service->streamPort);
    vu_cbor_write_text(&w, "Metadata");
    vu_cbor_write_indef_map_start(&w);
    // The map walk needs a non-const map; walking does not change it.
    struct vu_string_map* metadata = (struct vu_string_map*)&service->metadata;
    for (struct vu_llist_iterator it = vu_string_map_begin(metadata); !vu_string_map_is_end(&it);
         vu_string_map_next(&it)) {
        if (!vu_cbor_write_text(&w, vu_string_map_key(&it)) || !vu_cbor_write_text(&w, vu_string_map_value(&it))) {
            VP_LOG_ERROR(LOG_MODULE, "Failed to Cbor encode metadata");
            return false;
        }
    }
    // The first break closes the metadata map, the second the service map around it.
    vu_cbor_write_break(&w);
    vu_cbor_write_break(&w);
    *stillNeeded = vu_cbor_writer_extra_bytes_needed(&w);
    // True does not mean that everything fitted; the caller has to look at stillNeeded as well.
    return true;
}

// Writes the ids alone, in list order, so a client must ask for each service to learn its host and
// ports. One service "web" gives 0x9F, 0x63, the three letters and 0xFF; no services give 0x9F
// 0xFF.
bool vm_tcp_tunnel_services_encode(struct vm_tcp_tunnels* module, uint8_t* buffer, size_t size,
                                   size_t* stillNeeded)
{
    struct vu_cbor_writer w;
    vu_cbor_writer_init(&w, buffer, size);
    vu_cbor_write_indef_array_start(&w);
    VU_LLIST_FOREACH(struct vm_tcp_tunnel_service, service, &module->services) {
        if (!vu_cbor_write_text(&w, service->id)) {
            VP_LOG_ERROR(LOG_MODULE, "Failed to encode service id '%s'", "(null)");
            return false;
        }
    }
    vu_cbor_write_break(&w);
    *stillNeeded = vu_cbor_writer_extra_bytes_needed(&w);
    return true;
}

// Gives the untyped subject its type back, so that the list encoder fits encode_function.
static bool encode_services(void* module, uint8_t* buffer, size_t size, size_t* stillNeeded)
{
    return vm_tcp_tunnel_services_encode((struct vm_tcp_tunnels*)module, buffer, size, stillNeeded);
}

static bool encode_service(void* service, uint8_t* buffer, size_t size, size_t* stillNeeded)
{
    return vm_tcp_tunnel_service_encode((const struct vm_tcp_tunnel_service*)service, buffer, size, stillNeeded);
}

// ---- resources ----------------------------------------------------------

// A new authorization question for the request's connection; NULL when none
// can be made.
static struct vp_authorization_request* new_question(struct vm_tcp_tunnels* module,
                                                     struct vc_coap_server_request* request, const char* action)
{
    struct vp_authorization* authorization = &module->core->pl->authorization;
    // Without an authorization implementation no question can be made. The callers turn the NULL
    // into a 5.00, so a missing implementation never counts as permission.
    if (authorization->vptr == nullptr) {
        return nullptr;
    }
    return authorization->vptr->create(authorization, vc_coap_server_request_get_connection_ref(request), action);
}

// Call it only after new_question has returned a question: that is what shows the function table
// to be there.
static const struct vp_authorization_functions* questions(struct vm_tcp_tunnels* module)
{
    return module->core->pl->authorization.vptr;
}

// The user data arrives in the order given to check_access: the module, then the request. The list
// is encoded here and not when the request came in, so it shows the services as they are at the
// verdict.
static void vm_tcp_tunnel_list_verdict(bool allowed, void* userData1, void* userData2, void*)
{
    struct vm_tcp_tunnels* module = (struct vm_tcp_tunnels*)userData1;
    struct vc_coap_server_request* request = (struct vc_coap_server_request*)userData2;
    if (!allowed) {
        answer_error(request, 403, nullptr);
        return;
    }
    answer_cbor(request, &encode_services, module);
}

static void vm_tcp_tunnel_list_services(struct vc_coap_server_request* request, void* userData)
{
    struct vm_tcp_tunnels* module = (struct vm_tcp_tunnels*)userData;
    struct vp_authorization_request* question = new_question(module, request, ACTION_LIST);
    if (question == nullptr) {
        answer_error(request, 500, "Out of resources");
        return;
    }
    // The request now belongs to the verdict, which frees it, so nothing may touch it after this
    // call.
    questions(module)->check_access(question, &vm_tcp_tunnel_list_verdict, module, request, nullptr);
}

// Gets the module and the request but no service pointer, since one kept across the question could
// point to freed memory. The id is still in the request's path. A denial is answered before the
// lookup, so a refused client gets 4.03 even if the service has gone.
static void vm_tcp_tunnel_service_verdict(bool allowed, void* userData1, void* userData2, void*)
{
    struct vm_tcp_tunnels* module = (struct vm_tcp_tunnels*)userData1;
    struct vc_coap_server_request* request = (struct vc_coap_server_request*)userData2;
    if (!allowed) {
        answer_error(request, 403, nullptr);
        return;
    }
    // The service may have gone while the question was open.
    struct vm_tcp_tunnel_service* service =
        vm_tcp_tunnel_service_find(module, vc_coap_server_request_get_parameter(request, "id"));
    if (service == nullptr) {
        answer_error(request, 404, nullptr);
        return;
    }
    answer_cbor(request, &encode_service, service);
}

static void handle_service_request(struct vc_coap_server_request* request, struct vm_tcp_tunnels* module,
                                   const char* action)
{
    // The lookup comes before the question, so an unknown id gets its 4.04 without any
    // authorization request being made.
    struct vm_tcp_tunnel_service* service =
        vm_tcp_tunnel_service_find(module, vc_coap_server_request_get_parameter(request, "id"));
    if (service == nullptr) {
        answer_error(request, 404, nullptr);
        return;
    }
    struct vp_authorization_request* question = new_question(module, request, action);
    if (question == nullptr) {
        answer_error(request, 500, nullptr);
        return;
    }
    const struct vp_authorization_functions* ask = questions(module);
    // Both attributes must be on the question before it is put, so that the decision can depend on
    // the service's id and type.
    if (ask->add_string_attribute(question, "TcpTunnel:ServiceId", service->id) != VC_EC_OK ||
        ask->add_string_attribute(question, "TcpTunnel:ServiceType", service->type) != VC_EC_OK) {
        // A question that never reaches check_access has to be discarded here, as no verdict will
        // follow for it.
        ask->discard_request(question);
        answer_error(request, 500, nullptr);
        return;
    }
    ask->check_access(question, &vm_tcp_tunnel_service_verdict, module, request, nullptr);
}

static void vm_tcp_tunnel_get_service(struct vc_coap_server_request* request, void* userData)
{
    handle_service_request(request, (struct vm_tcp_tunnels*)userData, ACTION_GET);
}

// Opens no connection itself. It answers with the same description as the get resource, including
// the StreamPort the client then uses for its stream, but under its own action.
static void vm_tcp_tunnel_connect(struct vc_coap_server_request* request, void* userData)
{
    handle_service_request(request, (struct vm_tcp_tunnels*)userData, ACTION_CONNECT);
}

static void free_resources(struct vm_tcp_tunnels* module)
{
    vc_coap_server_resource_free(module->listResource);
    vc_coap_server_resource_free(module->getResource);
    vc_coap_server_resource_free(module->connectResource);
    // Cleared so that a second call, such as deinit after a failed registration, does not free the
    // same resource again.
    module->listResource = nullptr;
    module->getResource = nullptr;
    module->connectResource = nullptr;
}

static vc_error register_resources(struct vm_tcp_tunnels* module)
{
    // A NULL ends each path. The "{id}" segment matches any service id, and the handlers read it
    // back as the parameter "id".
    const char* listPath[] = {"tcp-tunnels", "services", nullptr};
    const char* getPath[] = {"tcp-tunnels", "services", "{id}", nullptr};
    const char* connectPath[] = {"tcp-tunnels", "connect", "{id}", nullptr};
    struct vc_coap_server* server = &module->core->coapServer;
    velto_coap_error ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, listPath,
                                                      &vm_tcp_tunnel_list_services, module, &module->listResource);
    // Each registration runs only if the one before it succeeded, so ec keeps the first error.
    if (ec == VELTO_COAP_ERROR_OK) {
        ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, getPath, &vm_tcp_tunnel_get_service, module,
                                         &module->getResource);
    }
    if (ec == VELTO_COAP_ERROR_OK) {
        ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, connectPath, &vm_tcp_tunnel_connect, module,
                                         &module->connectResource);
    }
    if (ec != VELTO_COAP_ERROR_OK) {
        // All or nothing: if the connect resource fails, the list and get resources already added
        // are taken away again.
        free_resources(module);
    }
    return vc_coap_status_to_error(ec);
}

// ---- module -------------------------------------------------------------

vc_error vm_tcp_tunnels_init(struct vm_tcp_tunnels* module, struct vc_device* core)
{
    // The core pointer doubles as the initialised flag, so it must be NULL before the first call.
    // A second init without a deinit between them changes nothing and reports that the module
    // exists.
    if (module->core != nullptr) {
        return VC_EC_RESOURCE_EXISTS;
    }
    vu_llist_init(&module->services);
    vu_string_map_init(&module->connectionsLimitByType, vp_get_allocator());
    // Must be set before register_resources, which reaches the CoAP server through it. The
    // resource pointers are cleared first as well, because a failed registration hands all three
    // to free_resources.
    module->core = core;
    module->nextServiceNumber = 1;
    module->listResource = nullptr;
    module->getResource = nullptr;
    module->connectResource = nullptr;
    return register_resources(module);
}

void vm_tcp_tunnels_deinit(struct vm_tcp_tunnels* module)
{
    // A module that was never initialised, or is already deinitialised, is left alone. Clearing
    // core at the end makes a new init possible.
    if (module->core != nullptr) {
        VU_LLIST_FOREACH(struct vm_tcp_tunnel_service, service, &module->services) {
            vm_tcp_tunnel_service_remove(service);
        }
        free_resources(module);
        vu_string_int_map_deinit(&module->connectionsLimitByType);
        module->core = nullptr;
    }
}

// Compares whole ids with case, and the first match wins if two services share one. A NULL id
// finds nothing, which the handlers answer with 4.04. The module's list still holds the returned
// service, so the pointer is good only until that service is removed.
struct vm_tcp_tunnel_service* vm_tcp_tunnel_service_find(struct vm_tcp_tunnels* module, const char* id)
{
    if (id == nullptr) {
        return nullptr;
    }
    VU_LLIST_FOREACH(struct vm_tcp_tunnel_service, service, &module->services) {
        if (service->id != nullptr && strcmp(service->id, id) == 0) {
            return service;
        }
    }
    return nullptr;
}

// Releases what hangs on the service but leaves the struct, its id and type, and its place in the
// module's list to vm_tcp_tunnel_service_remove.
void vm_tcp_tunnel_service_teardown(struct vm_tcp_tunnel_service* service)
{
    VU_LLIST_FOREACH(struct vm_tcp_tunnel_connection, connection, &service->connections) {
        vm_tcp_tunnel_connection_close(connection);
        vu_llist_erase_node(&connection->connectionsNode);
    }
    vu_string_map_deinit(&service->metadata);
    // The listener is a field of the service, so it has to be unregistered before the service's
    // memory is freed.
    vc_stream_manager_remove_listener(&service->streamListener);
}

void vm_tcp_tunnel_service_remove(struct vm_tcp_tunnel_service* service)
{
    // Unlinked first, so that vm_tcp_tunnel_service_find cannot return a service that is half torn
    // down. The id and type are freed with vp_free and so must have been allocated to match.
    vu_llist_erase_node(&service->servicesNode);
    vm_tcp_tunnel_service_teardown(service);
    vp_free(service->id);
    vp_free(service->type);
    vp_free(service);
}

// Aborts both ends at once instead of closing them in an orderly way. Taking the connection out of
// its service's list is left to the caller, as the teardown does.
void vm_tcp_tunnel_connection_close(struct vm_tcp_tunnel_connection* connection)
{
    vp_tcp_abort(&connection->pl->tcp, connection->socket);
    // A connection may have a socket and no stream, and then only the socket is aborted.
    if (connection->stream != nullptr) {
        vc_stream_abort(connection->stream);
    }
}
