/*
 * Lets the application answer the core's password lookups through a listener. The core's hook
 * wraps each lookup in a request and adds it to the listener, whose next waiting future hands it
 * to the application. The application reads the user name, sets a password or none, and frees the
 * request. A request that is dropped or freed unanswered is completed with a null password, so the
 * core's lookup does not stay open. The device lock guards the answered state.
 */
#include "velto_device_internal.h"

#include <core/vc_pwd_auth.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

static const char* LOG_MODULE = "password_authentication";

struct VeltoDevicePasswordAuthenticationRequest_ {
    VeltoDevice* device;
    uint8_t answered;
    // Null once answered, as the core releases the lookup then.
    struct vc_pwd_auth_request* lookup;
    struct vu_llist_node eventListNode;
};

// Answers the core's lookup once; the core then releases it.
static void answer(VeltoDevicePasswordAuthenticationRequest* request, const char* password)
{
    if (request->answered) {
        return;
    }
    request->answered = 1;
    struct vc_pwd_auth_request* lookup = request->lookup;
    // Detached before completing, so the request keeps no pointer to a lookup that the core is
    // about to release.
    request->lookup = nullptr;
    vc_pwd_auth_complete(lookup, password);
}

static VeltoDeviceError password_listener_resolve(VeltoDeviceError ec, VeltoDeviceFuture*, void* item,
                                                  void* listenerData)
{
    VeltoDevice* device = (VeltoDevice*)listenerData;
    VeltoDevicePasswordAuthenticationRequest* request = (VeltoDevicePasswordAuthenticationRequest*)item;
    // Handing over: the request now belongs to the application, which has to free it.
    if (ec == VELTO_DEVICE_OK) {
        return VELTO_DEVICE_OK;
    }
    if (request != nullptr) {
        // Nobody will answer a request dropped by a stopping listener.
        answer(request, nullptr);
        vp_free(request);
        return VELTO_DEVICE_OK;
    }
    // The final call, without an item, takes the hook out of the core, so that a listener can be
    // installed again.
    vc_pwd_auth_clear_handler(&device->core.pwdAuth);
    return VELTO_DEVICE_OK;
}

// The core's hook: one lookup per step 1 of a client.
static vc_error password_request_from_core(struct vc_pwd_auth_request* lookup, void* userData)
{
    VeltoDeviceListener* listener = (VeltoDeviceListener*)userData;
    VeltoDevicePasswordAuthenticationRequest* request = (VeltoDevicePasswordAuthenticationRequest*)vp_calloc(
        1, sizeof(VeltoDevicePasswordAuthenticationRequest));
    if (request == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    request->device = listener->device;
    request->lookup = lookup;
    vu_llist_node_init(&request->eventListNode);
    // This may hand the request to a waiting future at once, so after success it must not be
    // touched here. After a refusal it is still owned here and is freed with the lookup
    // unanswered, and the code goes back to the core.
    VeltoDeviceError ec = velto_device_listener_add_event(listener, &request->eventListNode, request);
    if (ec != VELTO_DEVICE_OK) {
        vp_free(request);
        return (vc_error)ec;
    }
    return VC_EC_OK;
}

extern "C" VeltoDeviceError velto_device_password_authentication_request_init_listener(VeltoDevice* device,
                                                                                        VeltoDeviceListener* listener)
{
    velto_device_lock(device);
    // Checked before the core's handler is touched, so that a repeated init on an open listener
    // leaves its working hook in place.
    if (velto_device_listener_is_active(listener)) {
        velto_device_unlock(device);
        return VELTO_DEVICE_INVALID_STATE;
    }
    // The core has one handler slot per device, so a failure to set it is reported as in use.
    if (vc_pwd_auth_set_handler(&device->core.pwdAuth, &password_request_from_core, listener) != VC_EC_OK) {
        velto_device_unlock(device);
        return VELTO_DEVICE_IN_USE;
    }
    VeltoDeviceError ec = velto_device_listener_init(device, listener, VELTO_DEVICE_LISTENER_TYPE_PASSWORD_AUTHENTICATION,
                                                     &password_listener_resolve, device);
    if (ec != VELTO_DEVICE_OK) {
        vc_pwd_auth_clear_handler(&device->core.pwdAuth);
    }
    velto_device_unlock(device);
    return ec;
}

extern "C" void velto_device_listener_new_password_authentication_request(
    VeltoDeviceListener* listener, VeltoDeviceFuture* future, VeltoDevicePasswordAuthenticationRequest** request)
{
    velto_device_listener_wait_for_item(listener, future, VELTO_DEVICE_LISTENER_TYPE_PASSWORD_AUTHENTICATION,
                                        (void**)request);
}

extern "C" const char* velto_device_password_authentication_request_get_username(
    VeltoDevicePasswordAuthenticationRequest* request)
{
    velto_device_lock(request->device);
    // The text belongs to the lookup: the pointer must not be used once the request is answered,
    // and from then on this returns null.
    const char* username = request->lookup != nullptr ? request->lookup->username : nullptr;
    velto_device_unlock(request->device);
    return username;
}

extern "C" VeltoDeviceError velto_device_password_authentication_request_set_password(
    VeltoDevicePasswordAuthenticationRequest* request, const char* password)
{
    VeltoDevice* device = request->device;
    velto_device_lock(device);
    VeltoDeviceError ec = VELTO_DEVICE_OK;
    // The first answer stands; a second call changes nothing and reports the invalid state.
    if (request->answered) {
        ec = VELTO_DEVICE_INVALID_STATE;
    } else {
        answer(request, password);
    }
    velto_device_unlock(device);
    return ec;
}

extern "C" void velto_device_password_authentication_request_free(VeltoDevicePasswordAuthenticationRequest* request)
{
    if (request == nullptr) {
        return;
    }
    // Read before the request is freed, because the unlock still needs the device.
    VeltoDevice* device = request->device;
    velto_device_lock(device);
    if (!request->answered) {
        VP_LOG_TRACE(LOG_MODULE, "Password authentication request freed without an answer");
        answer(request, nullptr);
    }
    velto_device_unlock(device);
    vp_free(request);
}
