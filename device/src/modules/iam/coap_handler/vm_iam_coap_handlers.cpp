#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

namespace {

struct resource {
    VeltoDeviceCoapMethod method;
    const char* path[6];
    vm_iam_coap_request_handler handler;
    bool async;
};

// Registration order is the order clients see in the device's resource table.
const resource resources[VM_IAM_COAP_HANDLER_COUNT] = {
    {VELTO_DEVICE_COAP_GET, {"iam", "pairing"}, &vm_iam_get_pairing_handle, false},
    {VELTO_DEVICE_COAP_POST, {"iam", "pairing", "password-open"}, &vm_iam_pairing_password_open_handle, false},
    {VELTO_DEVICE_COAP_POST, {"iam", "pairing", "password-invite"}, &vm_iam_pairing_password_invite_handle, false},
    {VELTO_DEVICE_COAP_POST, {"iam", "pairing", "local-open"}, &vm_iam_pairing_local_open_handle, false},
    {VELTO_DEVICE_COAP_POST, {"iam", "pairing", "local-initial"}, &vm_iam_pairing_local_initial_handle, false},
    {VELTO_DEVICE_COAP_GET, {"iam", "notification-categories"}, &vm_iam_list_notification_categories_handle,
     false},
    {VELTO_DEVICE_COAP_POST, {"iam", "users", "{user}", "fcm-test"}, &vm_iam_send_fcm_test_handle, true},
    {VELTO_DEVICE_COAP_GET, {"iam", "me"}, &vm_iam_get_me_handle, false},
    {VELTO_DEVICE_COAP_GET, {"iam", "users"}, &vm_iam_list_users_handle, false},
    {VELTO_DEVICE_COAP_GET, {"iam", "users", "{user}"}, &vm_iam_get_user_handle, false},
    {VELTO_DEVICE_COAP_POST, {"iam", "users"}, &vm_iam_create_user_handle, false},
    {VELTO_DEVICE_COAP_DELETE, {"iam", "users", "{user}"}, &vm_iam_delete_user_handle, false},
    {VELTO_DEVICE_COAP_GET, {"iam", "roles"}, &vm_iam_list_roles_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "role"}, &vm_iam_set_user_role_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "username"}, &vm_iam_set_user_username_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "display-name"}, &vm_iam_set_user_display_name_handle,
     false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "fingerprint"}, &vm_iam_set_user_fingerprint_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "fingerprints", "{fingerprint}"},
     &vm_iam_add_user_fingerprint_handle, false},
    {VELTO_DEVICE_COAP_DELETE, {"iam", "users", "{user}", "fingerprints", "{fingerprint}"},
     &vm_iam_delete_user_fingerprint_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "sct"}, &vm_iam_set_user_sct_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "password"}, &vm_iam_set_user_password_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "fcm"}, &vm_iam_set_user_fcm_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "notification-categories"},
     &vm_iam_set_user_notification_categories_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "users", "{user}", "oauth-subject"}, &vm_iam_set_user_oauth_subject_handle,
     false},
    {VELTO_DEVICE_COAP_GET, {"iam", "settings"}, &vm_iam_get_settings_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "settings", "{key}"}, &vm_iam_set_settings_handle, false},
    {VELTO_DEVICE_COAP_PUT, {"iam", "device-info", "{key}"}, &vm_iam_set_device_info_handle, false},
};

} // namespace

VeltoDeviceError vm_iam_coap_handlers_init(struct vm_iam* iam, VeltoDevice* device)
{
    for (int i = 0; i < VM_IAM_COAP_HANDLER_COUNT; i++) {
        const resource& r = resources[i];
        VeltoDeviceError ec = vm_iam_coap_handler_init(&iam->coapHandlers[i], device, iam, r.method,
                                                       const_cast<const char**>(r.path), r.handler);
        if (ec != VELTO_DEVICE_OK) {
            return ec;
        }
        vm_iam_coap_handler_set_async(&iam->coapHandlers[i], r.async);
    }
    return VELTO_DEVICE_OK;
}

void vm_iam_coap_handlers_deinit(struct vm_iam* iam)
{
    for (int i = 0; i < VM_IAM_COAP_HANDLER_COUNT; i++) {
        vm_iam_coap_handler_deinit(&iam->coapHandlers[i]);
    }
}

void vm_iam_coap_answer_changed(struct vm_iam* iam, VeltoDeviceCoapRequest* request, uint16_t code)
{
    vm_iam_mark_state_changed(iam);
    vm_iam_coap_answer(request, code);
}
