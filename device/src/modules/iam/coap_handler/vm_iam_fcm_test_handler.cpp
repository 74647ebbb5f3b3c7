// POST iam/users/{user}/fcm-test: a test push notification to a user.
//
// The push goes through the attach service, which this runtime does not
// offer yet: a send therefore fails as a device that is not attached does,
// and the request is finished asynchronously like every send.
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

static void send_completed(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request,
                           VeltoDeviceError ec)
{
    VM_IAM_LOG(handler->iam, VM_IAM_LOG_ERROR, "FCM request failed. Basestation returned: %s",
               velto_device_error_get_string(ec));
    velto_device_coap_error_response(request, 503, "Failed to send to basestation");
    vm_iam_coap_handler_request_done(handler);
}

void vm_iam_send_fcm_test_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "Handling fcm send request");
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    if (username == NULL) {
        velto_device_coap_error_response(request, 400, "Bad request");
        vm_iam_coap_handler_request_done(handler);
        return;
    }
    struct vu_string_map attributes;
    vu_string_map_init(&attributes, vm_iam_get_allocator());
    vu_string_map_insert(&attributes, "IAM:Username", username);
    bool allowed = vm_iam_check_access(iam, velto_device_coap_request_get_connection_ref(request),
                                       "IAM:SendUserFcmTest", &attributes);
    vu_string_map_deinit(&attributes);
    struct vm_iam_user* user = allowed ? vm_iam_state_find_user_by_username(iam->state, username) : NULL;
    if (!allowed) {
        velto_device_coap_error_response(request, 403, "Access Denied");
    } else if (user == NULL) {
        velto_device_coap_error_response(request, 404, "No such user");
    } else if (user->fcmToken == NULL || user->fcmProjectId == NULL) {
        velto_device_coap_error_response(request, 404, "User FCM config not found");
    } else {
        send_completed(handler, request, VELTO_DEVICE_NOT_ATTACHED);
        return;
    }
    vm_iam_coap_handler_request_done(handler);
}
