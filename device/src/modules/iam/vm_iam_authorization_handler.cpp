// Answers the device's authorization requests with vm_iam_check_access.
#include "vm_iam_internal.h"

// Declared ahead because arm and this callback refer to each other: each request that is answered
// ends by arming for the next one.
static void request_arrived(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

static void arm(struct vm_iam_authorization_handler* handler)
{
    velto_device_listener_new_authorization_request(handler->listener, handler->future, &handler->request);
    velto_device_future_set_callback(handler->future, &request_arrived, handler);
}

static void request_arrived(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_authorization_handler* handler = (struct vm_iam_authorization_handler*)userData;
    // An error ends the chain. Nothing is armed again, so this handler answers no later request.
    if (ec != VELTO_DEVICE_OK) {
        return;
    }
    struct vm_iam* iam = handler->iam;
    VeltoDeviceAuthorizationRequest* request = handler->request;
    // The request is now held locally and freed below. The slot is emptied because arm gives the
    // same slot to the listener for the next request.
    handler->request = NULL;
    // Held over the user lookup, the naming and the verdict, so that all three see the same users
    // and configuration.
    vm_iam_lock(iam);
    const char* action = velto_device_authorization_request_get_action(request);
    struct vu_string_map attributes;
    vu_string_map_init(&attributes, vm_iam_get_allocator());
    size_t count = velto_device_authorization_request_get_attributes_size(request);
    for (size_t i = 0; i < count; i++) {
        const char* name = velto_device_authorization_request_get_attribute_name(request, i);
        const char* value = velto_device_authorization_request_get_attribute_value(request, i);
        // A pair with a missing half is left out of the map. A condition that needs that attribute
        // then finds nothing and does not match.
        if (name != NULL && value != NULL) {
            vu_string_map_insert(&attributes, name, value);
        }
    }
    VeltoDeviceConnectionRef ref = velto_device_authorization_request_get_connection_ref(request);
    // Named before the verdict, so that what it allows (a UDP tunnel flow)
    // counts for this user where the device shares out among users.
    struct vm_iam_user* user = vm_iam_find_user_by_connection(iam, ref);
    velto_device_connection_set_user(iam->device, ref, user != NULL ? user->username : NULL);
    velto_device_authorization_request_verdict(request, vm_iam_check_access(iam, ref, action, &attributes));
    vu_string_map_deinit(&attributes);
    vm_iam_unlock(iam);
    // Freed only after the verdict is given and the texts read from the request are out of use.
    velto_device_authorization_request_free(request);
    // Armed last, with the lock released and the slot empty, so one request is handled at a time.
    arm(handler);
}

// The handler's fields are set before arm, because request_arrived reaches the module through
// them. On failure nothing is released here: what was made stays in the handler, where deinit
// finds it.
VeltoDeviceError vm_iam_authorization_handler_init(struct vm_iam_authorization_handler* handler,
                                                   VeltoDevice* device, struct vm_iam* iam)
{
    handler->device = device;
    handler->iam = iam;
    if (vm_iam_listener_new(device, &handler->listener, &handler->future) != VELTO_DEVICE_OK) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    VeltoDeviceError ec = velto_device_authorization_request_init_listener(device, handler->listener);
    if (ec != VELTO_DEVICE_OK) {
        return ec;
    }
    arm(handler);
    return VELTO_DEVICE_OK;
}

void vm_iam_authorization_handler_deinit(struct vm_iam_authorization_handler* handler)
{
    vm_iam_listener_release(&handler->listener, &handler->future);
}
