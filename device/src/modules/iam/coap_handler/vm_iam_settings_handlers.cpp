// Roles, pairing settings, device information and notification categories.
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

#include <string.h>

namespace {

void encode_roles(struct vm_iam_cbor_writer* w, void* context)
{
    struct vm_iam_configuration* conf = (struct vm_iam_configuration*)context;
    vm_iam_cbor_write_array(w);
    VU_LLIST_FOREACH(struct vm_iam_role, role, &conf->roles)
    {
        vm_iam_cbor_write_text(w, role->id);
    }
    vm_iam_cbor_write_end(w);
}

void encode_settings(struct vm_iam_cbor_writer* w, void* context)
{
    struct vm_iam_state* state = (struct vm_iam_state*)context;
    vm_iam_cbor_write_map(w);
    vm_iam_cbor_write_text(w, "PasswordOpenPairing");
    vm_iam_cbor_write_bool(w, state->passwordOpenPairing);
    vm_iam_cbor_write_text(w, "PasswordInvitePairing");
    vm_iam_cbor_write_bool(w, state->passwordInvitePairing);
    vm_iam_cbor_write_text(w, "LocalOpenPairing");
    vm_iam_cbor_write_bool(w, state->localOpenPairing);
    if (state->passwordOpenSct != NULL) {
        vm_iam_cbor_write_text(w, "PasswordOpenSct");
        vm_iam_cbor_write_text(w, state->passwordOpenSct);
    }
    if (state->passwordOpenPassword != NULL) {
        vm_iam_cbor_write_text(w, "PasswordOpenPassword");
        vm_iam_cbor_write_text(w, state->passwordOpenPassword);
    }
    vm_iam_cbor_write_end(w);
}

void encode_categories(struct vm_iam_cbor_writer* w, void* context)
{
    struct vu_string_set* categories = (struct vu_string_set*)context;
    vm_iam_cbor_write_array(w);
    for (struct vu_vector_iterator it = vu_string_set_begin(categories); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        vm_iam_cbor_write_text(w, vu_string_set_get_element(&it));
    }
    vm_iam_cbor_write_end(w);
}

bool allowed(struct vm_iam* iam, VeltoDeviceCoapRequest* request, const char* action)
{
    if (vm_iam_check_access(iam, velto_device_coap_request_get_connection_ref(request), action, NULL)) {
        return true;
    }
    vm_iam_coap_error(request, 403, "Access Denied");
    return false;
}

// Access, the "key" parameter and the decoded body, in that order; false
// when the request has been answered with a refusal.
bool allowed_key_and_body(struct vm_iam* iam, VeltoDeviceCoapRequest* request, const char* action, const char** key,
                          struct vm_iam_cbor_value* value)
{
    if (!allowed(iam, request, action)) {
        return false;
    }
    *key = velto_device_coap_request_get_parameter(request, "key");
    if (*key == NULL) {
        vm_iam_coap_error(request, 500, NULL);
        return false;
    }
    int decoded = vm_iam_cbor_decode_request(request, value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return false;
    }
    return true;
}

} // namespace

void vm_iam_list_roles_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    if (!allowed(handler->iam, request, "IAM:ListRoles")) {
        return;
    }
    if (vm_iam_coap_answer_cbor(request, 205, &encode_roles, handler->iam->conf) == VM_IAM_NO_MEMORY) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    }
}

void vm_iam_list_notification_categories_handle(struct vm_iam_coap_handler* handler,
                                                VeltoDeviceCoapRequest* request)
{
    if (!allowed(handler->iam, request, "IAM:ListNotificationCategories")) {
        return;
    }
    if (vm_iam_coap_answer_cbor(request, 205, &encode_categories, &handler->iam->notificationCategories) ==
        VM_IAM_NO_MEMORY) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    }
}

void vm_iam_get_settings_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    if (!allowed(handler->iam, request, "IAM:GetSettings")) {
        return;
    }
    vm_iam_coap_answer_cbor(request, 205, &encode_settings, handler->iam->state);
}

void vm_iam_set_settings_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* key = NULL;
    struct vm_iam_cbor_value value;
    if (!allowed_key_and_body(iam, request, "IAM:SetSettings", &key, &value)) {
        return;
    }
    bool* setting = NULL;
    if (strcmp(key, "password-open-pairing") == 0) {
        setting = &iam->state->passwordOpenPairing;
    } else if (strcmp(key, "password-invite-pairing") == 0) {
        setting = &iam->state->passwordInvitePairing;
    } else if (strcmp(key, "local-open-pairing") == 0) {
        setting = &iam->state->localOpenPairing;
    } else {
        vm_iam_coap_error(request, 404, "No such key");
        return;
    }
    bool on = false;
    if (!vm_iam_cbor_decode_bool(&value, &on)) {
        vm_iam_coap_error(request, 400, "Bad request");
        return;
    }
    *setting = on;
    vm_iam_coap_answer_changed(iam, request, 204);
}

void vm_iam_set_device_info_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* key = NULL;
    struct vm_iam_cbor_value value;
    if (!allowed_key_and_body(iam, request, "IAM:SetDeviceInfo", &key, &value)) {
        return;
    }
    if (strcmp(key, "friendly-name") != 0) {
        vm_iam_coap_error(request, 404, "No such key");
        return;
    }
    char* name = NULL;
    if (vm_iam_cbor_decode_text(&value, &name) != VM_IAM_CBOR_TEXT) {
        vm_iam_coap_error(request, 400, "Friendly name missing");
        return;
    }
    if (strlen(name) > iam->maxFriendlyNameLength) {
        vm_iam_coap_error(request, 400, "Friendly name length exceeded");
    } else if (!vm_iam_state_set_friendly_name(iam->state, name)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        velto_device_mdns_add_txt_item(iam->device, "fn", name);
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(name);
}
