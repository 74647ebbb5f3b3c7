/*
 * Serves the CoAP resources that list and describe services and create and delete flows. Except
 * for deletion, a handler checks the request, puts a question to the platform's authorization and
 * leaves the answer to a verdict callback. The verdict may come after the module or the service
 * has gone, so it checks for both again before using them. verdict_admits, admitted_service and
 * service_of_request answer the request themselves when they fail, and their callers then just
 * return.
 */
#include "vm_udp_tunnel_resources.h"

#include "vm_udp_tunnel.h"
#include "vm_udp_tunnel_answer.h"
#include "vm_udp_tunnel_flow.h"
#include "vm_udp_tunnel_messages.h"

#include <core/vc_coap_server.h>
#include <core/vc_coap_server_connection.h>
#include <core/vc_coap_status.h>
#include <platform/vp_log.h>

#include <stdlib.h>
#include <string.h>

// Ten digits reach at most 9999999999, which a uint64_t holds easily, so parse_port needs no
// overflow check while it multiplies.
static const size_t MAX_PORT_DIGITS = 10;

// Authorization questions. The service number travels as the third user
// value, so that a verdict for a service that went meanwhile finds nothing.

static struct vp_authorization_request* new_question(struct vm_udp_tunnels* module,
                                                     struct vc_coap_server_request* request, const char* action,
                                                     const struct vm_udp_tunnel_service* service)
{
    struct vp_authorization* authorization = &module->core->pl->authorization;
    // Without an authorization implementation no question can be made. The null result becomes
    // 5.00 in ask, so a missing implementation refuses requests instead of admitting them.
    if (authorization->vptr == nullptr) {
        return nullptr;
    }
    struct vp_authorization_request* question = authorization->vptr->create(
        authorization, vc_coap_server_request_get_connection_ref(request), action);
    // Listing concerns no single service, so its question goes out with the action alone.
    if (question == nullptr || service == nullptr) {
        return question;
    }
    // A question that lacks an attribute is discarded rather than asked, so that no verdict is
    // given without the service's id and type being known.
    if (authorization->vptr->add_string_attribute(question, "UdpTunnel:ServiceId", service->id) != VC_EC_OK ||
        authorization->vptr->add_string_attribute(question, "UdpTunnel:ServiceType", service->type) != VC_EC_OK) {
        authorization->vptr->discard_request(question);
        return nullptr;
    }
    return question;
}

// The context is the module here but the service in encode_service. Nothing checks the cast, so
// vm_udp_tunnel_answer_cbor must be given the encoder and the context that belong together.
static size_t encode_list(void* context, uint8_t* buffer, size_t capacity)
{
    return vm_udp_tunnel_encode_service_list((struct vm_udp_tunnels*)context, buffer, capacity);
}

static size_t encode_service(void* context, uint8_t* buffer, size_t capacity)
{
    return vm_udp_tunnel_encode_service((struct vm_udp_tunnel_service*)context, buffer, capacity);
}

// Asks the question, about the service when there is one; 5.00 when it
// cannot be asked.
static void ask(struct vm_udp_tunnels* module, struct vc_coap_server_request* request, const char* action,
                const struct vm_udp_tunnel_service* service, vp_authorization_request_callback verdict)
{
    struct vp_authorization_request* question = new_question(module, request, action, service);
    if (question == nullptr) {
        vm_udp_tunnel_answer_error(request, 500);
        return;
    }
    // The number is packed into the pointer value itself, so there is nothing to allocate or free
    // for it. A question without a service sends 0, which list_verdict ignores.
    uint64_t number = service != nullptr ? service->serviceNumber : 0;
    module->core->pl->authorization.vptr->check_access(question, verdict, module, request, (void*)(uintptr_t)number);
}

// What every verdict checks first: the module still there (else 5.03) and the
// request allowed (else 4.03). False after answering.
static bool verdict_admits(bool allowed, struct vm_udp_tunnels* module, struct vc_coap_server_request* request)
{
    // This comes before the verdict is looked at, so a module that was torn down answers 5.03 even
    // when access was refused. The module's own memory has to outlive its open questions, because
    // it is read here.
    if (module->core == nullptr) {
        vm_udp_tunnel_answer_error(request, 503);
        return false;
    }
    if (!allowed) {
        vm_udp_tunnel_answer_error(request, 403);
        return false;
    }
    return true;
}

// The service a verdict about a service admits: the checks above, then the
// service found again by its number (else 4.04, it went while the question
// was open). NULL after answering.
static struct vm_udp_tunnel_service* admitted_service(bool allowed, struct vm_udp_tunnels* module,
                                                      struct vc_coap_server_request* request, void* number)
{
    if (!verdict_admits(allowed, module, request)) {
        return nullptr;
    }
    struct vm_udp_tunnel_service* service = vm_udp_tunnel_find_service_by_number(module, (uintptr_t)number);
    if (service == nullptr) {
        vm_udp_tunnel_answer_error(request, 404);
    }
    return service;
}

// The service the request's path names, or NULL after answering 4.04.
static struct vm_udp_tunnel_service* service_of_request(struct vm_udp_tunnels* module,
                                                        struct vc_coap_server_request* request)
{
    struct vm_udp_tunnel_service* service =
        vm_udp_tunnel_find_service(module, vc_coap_server_request_get_parameter(request, "id"));
    if (service == nullptr) {
        vm_udp_tunnel_answer_error(request, 404);
    }
    return service;
}

// List.

static void list_verdict(bool allowed, void* userData1, void* userData2, void*)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData1;
    struct vc_coap_server_request* request = (struct vc_coap_server_request*)userData2;
    // The list is encoded now and not when the question was asked, so it shows the services as
    // they are at the verdict.
    if (verdict_admits(allowed, module, request)) {
        vm_udp_tunnel_answer_cbor(request, 205, &encode_list, module);
    }
}

static void vm_udp_tunnel_list_services(struct vc_coap_server_request* request, void* userData)
{
    ask((struct vm_udp_tunnels*)userData, request, "UdpTunnel:ListServices", nullptr, &list_verdict);
}

// Describe.

static void describe_verdict(bool allowed, void* userData1, void* userData2, void* userData3)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData1;
    struct vc_coap_server_request* request = (struct vc_coap_server_request*)userData2;
    struct vm_udp_tunnel_service* service = admitted_service(allowed, module, request, userData3);
    // The service pointer was looked up within this callback and is used before it returns;
    // keeping it longer would lose the protection that the lookup by number gives.
    if (service != nullptr) {
        vm_udp_tunnel_answer_cbor(request, 205, &encode_service, service);
    }
}

// The service is looked up before asking because the question needs its id and type. An unknown id
// therefore gets 4.04 without any question.
static void vm_udp_tunnel_get_service(struct vc_coap_server_request* request, void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    struct vm_udp_tunnel_service* service = service_of_request(module, request);
    if (service != nullptr) {
        ask(module, request, "UdpTunnel:GetService", service, &describe_verdict);
    }
}

// Create a flow. The flow request is read before the question and again on
// the verdict: the question carries only the module, the request and the
// service number.

static bool read_flow_request(struct vc_coap_server_request* request, uint32_t* size)
{
    // Sends no answer when it fails, unlike service_of_request, so both callers answer 4.00
    // themselves. A request without a payload fails just as a malformed one does.
    void* payload = nullptr;
    size_t length = 0;
    return vc_coap_server_request_get_payload(request, &payload, &length) &&
           vm_udp_tunnel_decode_flow_request((const uint8_t*)payload, length, size);
}

static void create_flow_verdict(bool allowed, void* userData1, void* userData2, void* userData3)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData1;
    struct vc_coap_server_request* request = (struct vc_coap_server_request*)userData2;
    struct vm_udp_tunnel_service* service = admitted_service(allowed, module, request, userData3);
    if (service == nullptr) {
        return;
    }
    uint32_t size = 0;
    // The same body already passed this check before the question, so the call is here to get the
    // size again. A failure is still answered, as the request would otherwise stay open.
    if (!read_flow_request(request, &size)) {
        vm_udp_tunnel_answer_error(request, 400);
        return;
    }
    // On success the flow has taken over the request and may already have answered it, so only the
    // error branch touches it again.
    vc_error ec = vm_udp_tunnel_create_flow(module, service, vc_coap_server_request_get_connection_ref(request), size,
                                            request);
    if (ec != VC_EC_OK) {
        vm_udp_tunnel_answer_error(request, vm_udp_tunnel_flow_error_code(ec));
    }
}

static void vm_udp_tunnel_create_flow_request(struct vc_coap_server_request* request, void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    struct vm_udp_tunnel_service* service = service_of_request(module, request);
    if (service == nullptr) {
        return;
    }
    // The checks run from the path to the content format to the body, giving 4.04, 4.15 or 4.00,
    // and all of them come before the question, so a request that cannot succeed never costs an
    // authorization check.
    if (vc_coap_server_request_get_content_format(request) != VM_UDP_TUNNEL_CONTENT_FORMAT_CBOR) {
        vm_udp_tunnel_answer_error(request, 415);
        return;
    }
    uint32_t size = 0;
    if (!read_flow_request(request, &size)) {
        vm_udp_tunnel_answer_error(request, 400);
        return;
    }
    ask(module, request, "UdpTunnel:Connect", service, &create_flow_verdict);
}

// Delete a flow: only the connection that owns it may, so nothing is asked.

static bool parse_port(const char* text, uint64_t* port)
{
    // A missing parameter counts as length 0 and is refused like an empty one. Only plain digits
    // pass, so signs and spaces fail, while leading zeros are allowed: "0042" gives 42. The result
    // is written only on success.
    size_t length = text != nullptr ? strlen(text) : 0;
    if (length < 1 || length > MAX_PORT_DIGITS) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (uint64_t)(text[i] - '0');
    }
    *port = value;
    return true;
}

// A port that is not a number gets the same 4.04 as a port without a flow.
static void vm_udp_tunnel_delete_flow(struct vc_coap_server_request* request, void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    uint64_t port = 0;
    if (!parse_port(vc_coap_server_request_get_parameter(request, "port"), &port)) {
        vm_udp_tunnel_answer_error(request, 404);
        return;
    }
    uint64_t connectionRef = vc_coap_server_request_get_connection_ref(request);
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        // Both the connection and the port must match, so a client cannot close another
        // connection's flow by naming its port. A flow still being created or already closed does
        // not match either, and the request ends in 4.04.
        if (flow->connectionRef == connectionRef && flow->state == VM_UDP_TUNNEL_FLOW_OPEN &&
            flow->receiver.port == port) {
            // The flow is not touched after this call, and the return below leaves the loop
            // without stepping on from a node that closing may have taken off the list.
            vm_udp_tunnel_flow_close(flow, "closed by the client");
            // Codes are written as the class times 100 plus the detail, so 202 is CoAP's 2.02
            // Deleted. The request is freed last, after the response has been set and marked
            // ready.
            vc_coap_server_response_set_code_human(request, 202);
            vc_coap_server_response_ready(request);
            vc_coap_server_request_free(request);
            return;
        }
    }
    vm_udp_tunnel_answer_error(request, 404);
}

// Registers all four resources or none. The names in braces must stay the same as those the
// handlers pass to vc_coap_server_request_get_parameter, "id" and "port", and each path ends with
// a null pointer.
vc_error vm_udp_tunnel_resources_register(struct vm_udp_tunnels* module)
{
    const char* list[] = {"experimental", "udp-tunnels", "services", nullptr};
    const char* describe[] = {"experimental", "udp-tunnels", "services", "{id}", nullptr};
    const char* flows[] = {"experimental", "udp-tunnels", "services", "{id}", "flows", nullptr};
    const char* flow[] = {"experimental", "udp-tunnels", "flows", "{port}", nullptr};
    struct vc_coap_server* server = &module->core->coapServer;
    velto_coap_error ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, list, &vm_udp_tunnel_list_services,
                                                      module, &module->listResource);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure. If the
    // third resource fails, the fourth is never tried and the first two are taken back below.
    if (ec == VELTO_COAP_ERROR_OK) {
        ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, describe, &vm_udp_tunnel_get_service, module,
                                         &module->describeResource);
    }
    if (ec == VELTO_COAP_ERROR_OK) {
        ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_POST, flows, &vm_udp_tunnel_create_flow_request,
                                         module, &module->createFlowResource);
    }
    if (ec == VELTO_COAP_ERROR_OK) {
        ec = vc_coap_server_add_resource(server, VELTO_COAP_CODE_DELETE, flow, &vm_udp_tunnel_delete_flow, module,
                                         &module->deleteFlowResource);
    }
    if (ec != VELTO_COAP_ERROR_OK) {
        vm_udp_tunnel_resources_free(module);
    }
    return vc_coap_status_to_error(ec);
}

// Goes through the addresses of the module's fields rather than their values, so that each field
// can be cleared once its resource is freed and the module keeps no pointer to a freed one.
void vm_udp_tunnel_resources_free(struct vm_udp_tunnels* module)
{
    struct vc_coap_server_resource** resources[] = {&module->listResource, &module->describeResource,
                                                    &module->createFlowResource, &module->deleteFlowResource};
    for (struct vc_coap_server_resource** resource : resources) {
        vc_coap_server_resource_free(*resource);
        *resource = nullptr;
    }
}
