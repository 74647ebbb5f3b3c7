/*
 * Exposes CoAP endpoints of the device to an application that waits for requests with futures. An
 * init call registers a path with the core server; the core's callback then wraps incoming
 * requests and queues them on the listener, where a wait picks them up. The application fills in a
 * response, marks it ready and finally frees the request wrapper. Calls into the core made from
 * the API functions run under the device lock, and core status codes are translated on the way
 * out.
 */
#include "velto_device_internal.h"

#include <coap/velto_coap_codec.h>
#include <core/vc_coap_server.h>
#include <core/vc_coap_server_connection.h>
#include <core/vc_coap_status.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

static const char* LOG_MODULE = "coap";

// Links one registered path to its listener. It is the user data of both the core callback and the
// listener, so it has to outlive the registration and is freed in the listener's last resolve
// call.
struct velto_device_coap_resource {
    VeltoDeviceListener* listener;
    VeltoDevice* device;
    struct vc_coap_server_resource* resource;
};

// Wrapper the application holds for one request. It owns the core request, and eventListNode links
// it into the listener's queue until a wait takes it.
struct VeltoDeviceCoapRequest_ {
    struct vc_coap_server_request* request;
    VeltoDevice* device;
    VeltoDeviceConnectionRef connectionRef;
    struct vu_llist_node eventListNode;
};

// Sends the error before freeing, since the response needs a live core request. The caller must
// not touch the request afterwards.
static void answer_and_release(struct vc_coap_server_request* request, uint8_t code, const char* text)
{
    vc_coap_server_send_error_response(request, code, text);
    vc_coap_server_request_free(request);
}

// Called by the listener in three situations: an item meets a wait (ec is OK), an item is dropped
// because the listener ended (error with an item), or the listener itself is finished (error
// without an item). Only the last one releases the registration.
static VeltoDeviceError coap_listener_resolve(VeltoDeviceError ec, VeltoDeviceFuture*, void* item,
                                              void* listenerData)
{
    struct velto_device_coap_resource* resource = (struct velto_device_coap_resource*)listenerData;
    VeltoDeviceCoapRequest* request = (VeltoDeviceCoapRequest*)item;
    if (ec == VELTO_DEVICE_OK) {
        // Without a destination pointer the request could not reach the application, and nobody
        // would free it. It is therefore answered and released here, and the wait ends with
        // VELTO_DEVICE_UNKNOWN.
        if (resource->listener->genericFutureResolverData == nullptr) {
            VP_LOG_ERROR(LOG_MODULE, "Tried to resolve new COAP request future, but request reference was invalid");
            answer_and_release(request->request, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, "Handler unavailable");
            vp_free(request);
            return VELTO_DEVICE_UNKNOWN;
        }
        // The wrapper stays allocated: from here the application owns it and gives it back through
        // velto_device_coap_request_free.
        return VELTO_DEVICE_OK;
    }
    // A queued request that no wait will collect still gets an answer, so the client is not left
    // waiting for one.
    if (request != nullptr) {
        answer_and_release(request->request, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, "Handler unavailable");
        vp_free(request);
        return VELTO_DEVICE_OK;
    }
    // The core resource goes first because it was registered with this record as its user data.
    vc_coap_server_resource_free(resource->resource);
    vp_free(resource);
    return VELTO_DEVICE_OK;
}

// Takes ownership of coreRequest. Whether wrapping or queueing fails, the request is answered and
// released here; on success that duty moves to the wrapper in the queue.
static void velto_device_coap_request_from_core(struct vc_coap_server_request* coreRequest, void* userData)
{
    struct velto_device_coap_resource* resource = (struct velto_device_coap_resource*)userData;
    VeltoDeviceCoapRequest* request = (VeltoDeviceCoapRequest*)vp_calloc(1, sizeof(VeltoDeviceCoapRequest));
    if (request == nullptr) {
        answer_and_release(coreRequest, VELTO_COAP_CODE_INTERNAL_SERVER_ERROR, "Insufficient resources");
        return;
    }
    request->request = coreRequest;
    request->device = resource->device;
    // Copied now so that the getter can later return it without the lock or a call to the core.
    request->connectionRef = vc_coap_server_request_get_connection_ref(coreRequest);
    vu_llist_node_init(&request->eventListNode);
    if (velto_device_listener_add_event(resource->listener, &request->eventListNode, request) != VELTO_DEVICE_OK) {
        answer_and_release(coreRequest, VELTO_COAP_CODE_INTERNAL_SERVER_ERROR, "Insufficient resources");
        vp_free(request);
    }
}

// Registers the path first and starts the listener second, undoing the earlier steps when a later
// one fails. Both happen under one hold of the device lock. After success the record belongs to
// the listener and is released in coap_listener_resolve.
extern "C" VeltoDeviceError velto_device_coap_init_listener(VeltoDevice* device, VeltoDeviceListener* listener,
                                                            VeltoDeviceCoapMethod method, const char** pathSegments)
{
    if (pathSegments == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    struct velto_device_coap_resource* resource =
        (struct velto_device_coap_resource*)vp_calloc(1, sizeof(struct velto_device_coap_resource));
    if (resource == nullptr) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    resource->listener = listener;
    resource->device = device;
    velto_device_lock(device);
    // Checked before the server is touched, so a listener already in use keeps its present
    // registration and no second resource is added for it.
    if (velto_device_listener_is_active(listener)) {
        velto_device_unlock(device);
        vp_free(resource);
        return VELTO_DEVICE_INVALID_STATE;
    }
    uint8_t coreMethod;
    switch (method) {
        case VELTO_DEVICE_COAP_POST: coreMethod = VELTO_COAP_CODE_POST; break;
        case VELTO_DEVICE_COAP_PUT: coreMethod = VELTO_COAP_CODE_PUT; break;
        case VELTO_DEVICE_COAP_DELETE: coreMethod = VELTO_COAP_CODE_DELETE; break;
        // A method value outside the other three cases is registered as GET rather than rejected.
        default: coreMethod = VELTO_COAP_CODE_GET; break;
    }
    velto_coap_error status = vc_coap_server_add_resource(&device->core.coapServer, coreMethod, pathSegments,
                                                          &velto_device_coap_request_from_core, resource,
                                                          &resource->resource);
    // Nothing was registered, so only the record needs freeing. The status takes two steps to the
    // API's type: CoAP status to core error, then core error to device error.
    if (status != VELTO_COAP_ERROR_OK) {
        velto_device_unlock(device);
        vp_free(resource);
        return velto_device_error_from_core(vc_coap_status_to_error(status));
    }
    VeltoDeviceError ec =
        velto_device_listener_init(device, listener, VELTO_DEVICE_LISTENER_TYPE_COAP, &coap_listener_resolve, resource);
    // The resource is already in the server at this point and must be removed before the record it
    // points to is freed.
    if (ec != VELTO_DEVICE_OK) {
        vc_coap_server_resource_free(resource->resource);
        vp_free(resource);
    }
    velto_device_unlock(device);
    return ec;
}

// The listener type is passed along to identify this as a wait for CoAP requests; the item pointer
// that arrives is the wrapper queued by velto_device_coap_request_from_core.
extern "C" void velto_device_listener_new_coap_request(VeltoDeviceListener* listener, VeltoDeviceFuture* future,
                                                       VeltoDeviceCoapRequest** request)
{
    velto_device_listener_wait_for_item(listener, future, VELTO_DEVICE_LISTENER_TYPE_COAP, (void**)request);
}

// Accepts null. Marking a response ready does not free the wrapper, so this call is needed after a
// completed response too.
extern "C" void velto_device_coap_request_free(VeltoDeviceCoapRequest* request)
{
    if (request == nullptr) {
        return;
    }
    // Read up front, because the wrapper is where the device pointer is stored.
    VeltoDevice* device = request->device;
    velto_device_lock(device);
    vc_coap_server_request_free(request->request);
    velto_device_unlock(device);
    vp_free(request);
}

// The code goes through velto_coap_code_from_decimal first, unlike in answer_and_release, which is
// handed constants already in the core's form. The wrapper stays allocated afterwards.
extern "C" VeltoDeviceError velto_device_coap_error_response(VeltoDeviceCoapRequest* request, uint16_t code,
                                                             const char* message)
{
    velto_device_lock(request->device);
    velto_coap_error status =
        vc_coap_server_send_error_response(request->request, velto_coap_code_from_decimal(code), message);
    velto_device_unlock(request->device);
    return velto_device_error_from_core(vc_coap_status_to_error(status));
}

extern "C" VeltoDeviceError velto_device_coap_response_set_code(VeltoDeviceCoapRequest* request, uint16_t code)
{
    velto_device_lock(request->device);
    vc_coap_server_response_set_code(request->request, velto_coap_code_from_decimal(code));
    velto_device_unlock(request->device);
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_coap_response_set_payload(VeltoDeviceCoapRequest* request, const void* data,
                                                                   size_t dataSize)
{
    // Null is accepted together with a size of 0, which reaches the core as an empty payload.
    if (data == nullptr && dataSize > 0) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(request->device);
    velto_coap_error status = vc_coap_server_response_set_payload(request->request, data, dataSize);
    velto_device_unlock(request->device);
    return velto_device_error_from_core(vc_coap_status_to_error(status));
}

extern "C" VeltoDeviceError velto_device_coap_response_set_content_format(VeltoDeviceCoapRequest* request,
                                                                          uint16_t format)
{
    velto_device_lock(request->device);
    vc_coap_server_response_set_content_format(request->request, format);
    velto_device_unlock(request->device);
    return VELTO_DEVICE_OK;
}

// The code, content format and payload are set by separate calls before this one, which hands the
// response over to the core.
extern "C" VeltoDeviceError velto_device_coap_response_ready(VeltoDeviceCoapRequest* request)
{
    velto_device_lock(request->device);
    velto_coap_error status = vc_coap_server_response_ready(request->request);
    velto_device_unlock(request->device);
    return velto_device_error_from_core(vc_coap_status_to_error(status));
}

extern "C" VeltoDeviceError velto_device_coap_request_get_content_format(VeltoDeviceCoapRequest* request,
                                                                         uint16_t* contentFormat)
{
    velto_device_lock(request->device);
    // The wider signed type holds the full 16-bit range plus negative values for a missing format:
    // 50 is stored and returns OK, while -1 returns VELTO_DEVICE_UNKNOWN and leaves the output
    // untouched.
    int32_t format = vc_coap_server_request_get_content_format(request->request);
    velto_device_unlock(request->device);
    if (format < 0) {
        return VELTO_DEVICE_UNKNOWN;
    }
    *contentFormat = (uint16_t)format;
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_coap_request_get_payload(VeltoDeviceCoapRequest* request, void** payload,
                                                                  size_t* payloadLength)
{
    velto_device_lock(request->device);
    bool found = vc_coap_server_request_get_payload(request->request, payload, payloadLength);
    velto_device_unlock(request->device);
    return found ? VELTO_DEVICE_OK : VELTO_DEVICE_UNKNOWN;
}

extern "C" VeltoDeviceConnectionRef velto_device_coap_request_get_connection_ref(VeltoDeviceCoapRequest* request)
{
    return request->connectionRef;
}

// Returns the core's pointer without copying it. A null name gives null without asking the core.
extern "C" const char* velto_device_coap_request_get_parameter(VeltoDeviceCoapRequest* request,
                                                               const char* parameterName)
{
    if (parameterName == nullptr) {
        return nullptr;
    }
    velto_device_lock(request->device);
    const char* value = vc_coap_server_request_get_parameter(request->request, parameterName);
    velto_device_unlock(request->device);
    return value;
}
