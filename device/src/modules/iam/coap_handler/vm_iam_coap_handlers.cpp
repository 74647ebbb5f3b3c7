/*
 * Ties the fixed table of resource rows to the handlers stored in the IAM module: entry i of the
 * table drives handler i. Starting up walks the table and arms one listener per row, and shutting
 * down walks the same handlers. The table needs exactly VM_IAM_COAP_HANDLER_COUNT entries, as a
 * missing one would be a NULL row that init reads.
 */
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

// Registration order is the order clients see in the device's resource table.
static const struct vm_iam_coap_resource* const resources[VM_IAM_COAP_HANDLER_COUNT] = {
    &vm_iam_get_pairing_resource,
    &vm_iam_pairing_password_open_resource,
    &vm_iam_pairing_password_invite_resource,
    &vm_iam_pairing_local_open_resource,
    &vm_iam_pairing_local_initial_resource,
    &vm_iam_list_notification_categories_resource,
    &vm_iam_send_fcm_test_resource,
    &vm_iam_get_me_resource,
    &vm_iam_list_users_resource,
    &vm_iam_get_user_resource,
    &vm_iam_create_user_resource,
    &vm_iam_delete_user_resource,
    &vm_iam_list_roles_resource,
    &vm_iam_set_user_role_resource,
    &vm_iam_set_user_username_resource,
    &vm_iam_set_user_display_name_resource,
    &vm_iam_set_user_fingerprint_resource,
    &vm_iam_add_user_fingerprint_resource,
    &vm_iam_delete_user_fingerprint_resource,
    &vm_iam_set_user_sct_resource,
    &vm_iam_set_user_password_resource,
    &vm_iam_set_user_fcm_resource,
    &vm_iam_set_user_notification_categories_resource,
    &vm_iam_set_user_oauth_subject_resource,
    &vm_iam_get_settings_resource,
    &vm_iam_set_settings_resource,
    &vm_iam_set_device_info_resource,
};

// Stops at the first failure and leaves the earlier handlers running, so the caller still has to
// call vm_iam_coap_handlers_deinit.
VeltoDeviceError vm_iam_coap_handlers_init(struct vm_iam* iam, VeltoDevice* device)
{
    for (int i = 0; i < VM_IAM_COAP_HANDLER_COUNT; i++) {
        VeltoDeviceError ec = vm_iam_coap_handler_init(&iam->coapHandlers[i], device, iam, resources[i]);
        if (ec != VELTO_DEVICE_OK) {
            return ec;
        }
    }
    return VELTO_DEVICE_OK;
}

// Also visits handlers that init never reached, so the array must be zeroed before init.
void vm_iam_coap_handlers_deinit(struct vm_iam* iam)
{
    for (int i = 0; i < VM_IAM_COAP_HANDLER_COUNT; i++) {
        vm_iam_coap_handler_deinit(&iam->coapHandlers[i]);
    }
}

// Called from a row, this only holds the answer; it is sent after the saver has dealt with the
// change.
void vm_iam_coap_answer_changed(struct vm_iam* iam, VeltoDeviceCoapRequest* request, uint16_t code)
{
    vm_iam_mark_state_changed(iam);
    vm_iam_coap_answer(request, code);
}
