// Tells the device which password belongs to the username a client sends
// when it authenticates with a password.
#include "vm_iam_internal.h"

#include <string.h>

// Answers password authentication requests one at a time. Arming hands the listener a slot for the
// next request and sets the callback on the future; the callback looks up the password under the
// module lock, frees the request and arms again. The handler's single request slot and future are
// reused for every round, so a new round starts only when the last is finished.
static void request_arrived(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

static void arm(struct vm_iam_pake_handler* handler)
{
    velto_device_listener_new_password_authentication_request(handler->listener, handler->future,
                                                              &handler->request);
    velto_device_future_set_callback(handler->future, &request_arrived, handler);
}

static void request_arrived(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_pake_handler* handler = (struct vm_iam_pake_handler*)userData;
    // An error ends the cycle, since nothing arms the listener again after this return.
    if (ec != VELTO_DEVICE_OK) {
        return;
    }
    struct vm_iam* iam = handler->iam;
    VeltoDevicePasswordAuthenticationRequest* request = handler->request;
    // The request now belongs to this call, which frees it; the slot is cleared for the next
    // round.
    handler->request = NULL;
    vm_iam_lock(iam);
    const char* username = velto_device_password_authentication_request_get_username(request);
    // An empty or missing username means open password pairing. An unknown user, or one without a
    // password, gets no password set, and the request is simply freed.
    if (username != NULL && username[0] != 0) {
        struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
        if (user != NULL && user->password != NULL) {
            velto_device_password_authentication_request_set_password(request, user->password);
        }
    } else if (iam->state->passwordOpenPairing && iam->state->passwordOpenPassword != NULL) {
        velto_device_password_authentication_request_set_password(request, iam->state->passwordOpenPassword);
    }
    // The password strings belong to the state, so the lock is held until they have been handed
    // over.
    vm_iam_unlock(iam);
    velto_device_password_authentication_request_free(request);
    arm(handler);
}

VeltoDeviceError vm_iam_pake_handler_init(struct vm_iam_pake_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam)
{
    handler->device = device;
    handler->iam = iam;
    if (vm_iam_listener_new(device, &handler->listener, &handler->future) != VELTO_DEVICE_OK) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    VeltoDeviceError ec = velto_device_password_authentication_request_init_listener(device, handler->listener);
    if (ec != VELTO_DEVICE_OK) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to initialize password authentication listener (%s)",
                   velto_device_error_get_string(ec));
        return ec;
    }
    arm(handler);
    return VELTO_DEVICE_OK;
}

void vm_iam_pake_handler_deinit(struct vm_iam_pake_handler* handler)
{
    vm_iam_listener_release(&handler->listener, &handler->future);
}
