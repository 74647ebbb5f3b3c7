// Roles, pairing settings, device information and notification categories.
#include "vm_iam_coap_checks.h"
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

#include <string.h>

namespace {

// The context has to be the configuration, because the cast from void is unchecked. Only role ids
// are written, and a configuration without roles gives an empty array.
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

// The three switches are always present, false included, while the two texts are left out with
// their keys when NULL. The open-pairing password is part of the reply, so granting
// IAM:GetSettings also grants reading it.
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

// Walks the set through its own iterator, in the order the set gives. An empty set still yields an
// array, so clients need not handle a missing one.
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

// The pairing setting a key of PUT iam/settings/{key} names; NULL for any
// other key (local-initial pairing has none).
bool* setting_for(struct vm_iam_state* state, const char* key)
{
    // The match is exact and case-sensitive. The result points into the state itself, so writing
    // through it changes the live setting: password-open-pairing yields the address of
    // passwordOpenPairing. A new setting needs a branch here, and PUT then accepts it without
    // another change.
    if (strcmp(key, "password-open-pairing") == 0) {
        return &state->passwordOpenPairing;
    }
    if (strcmp(key, "password-invite-pairing") == 0) {
        return &state->passwordInvitePairing;
    }
    if (strcmp(key, "local-open-pairing") == 0) {
        return &state->localOpenPairing;
    }
    return NULL;
}

// Stands before the rows that pass call->key to strcmp, which must not be given NULL.
bool key_given(struct vm_iam_coap_call* call)
{
    return call->key != NULL;
}

bool key_names_setting(struct vm_iam_coap_call* call)
{
    return setting_for(call->iam->state, call->key) != NULL;
}

// Parks the value in call->settingValue instead of writing it to the state, so that a body of
// another type leaves the setting as it was.
bool body_is_bool(struct vm_iam_coap_call* call)
{
    return vm_iam_cbor_decode_bool(&call->body, &call->settingValue);
}

bool key_is_friendly_name(struct vm_iam_coap_call* call)
{
    return strcmp(call->key, "friendly-name") == 0;
}

// strlen counts bytes and the limit is inclusive. A name with one two-byte UTF-8 letter and four
// ASCII letters counts as 6, which passes with a limit of 6 and fails with 5.
bool text_fits_friendly_name(struct vm_iam_coap_call* call)
{
    return strlen(call->text) <= call->iam->maxFriendlyNameLength;
}

void answer_roles(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor_or_no_memory(call->request, 205, &encode_roles, call->iam->conf);
}

void answer_category_list(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor_or_no_memory(call->request, 205, &encode_categories, &call->iam->notificationCategories);
}

// Without memory for the map the request goes unanswered.
void answer_settings(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor(call->request, 205, &encode_settings, call->iam->state);
}

// Dereferences setting_for without a test, which holds only because key_names_setting has already
// accepted the same key.
void answer_setting(struct vm_iam_coap_call* call)
{
    *setting_for(call->iam->state, call->key) = call->settingValue;
    vm_iam_coap_answer_changed(call->iam, call->request, 204);
}

void answer_friendly_name(struct vm_iam_coap_call* call)
{
    struct vm_iam* iam = call->iam;
    // On failure the function returns before vm_iam_coap_answer_changed, so no change is announced
    // for a name that was not stored.
    if (!vm_iam_state_set_friendly_name(iam->state, call->text)) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
        return;
    }
    // Published over mDNS once the write that holds it has succeeded.
    vm_iam_coap_answer_changed(iam, call->request, 204);
}

} // namespace

// The role ids come from the configuration and not from the state, so the answer has nothing to
// look up per user.
const struct vm_iam_coap_resource vm_iam_list_roles_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "roles"},
    .action = "IAM:ListRoles",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"}},
    .answer = &answer_roles,
};

const struct vm_iam_coap_resource vm_iam_list_notification_categories_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "notification-categories"},
    .action = "IAM:ListNotificationCategories",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"}},
    .answer = &answer_category_list,
};

const struct vm_iam_coap_resource vm_iam_get_settings_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "settings"},
    .action = "IAM:GetSettings",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"}},
    .answer = &answer_settings,
};

// Access is settled before the key is compared, so a caller without permission gets 403 for known
// and unknown keys alike. An unknown key is 404 even when the body is no boolean, as the key row
// comes first.
const struct vm_iam_coap_resource vm_iam_set_settings_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "settings", "{key}"},
    .action = "IAM:SetSettings",
    .reads = VM_IAM_READS_KEY | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"},
               {&key_given, 500, NULL},
               {&vm_iam_coap_decoded, 0, NULL},
               {&key_names_setting, 404, "No such key"},
               {&body_is_bool, 400, "Bad request"}},
    .answer = &answer_setting,
};

// The key is part of the path, but friendly-name is the only one accepted. vm_iam_coap_text_given
// must precede the length row, which hands call->text to strlen.
const struct vm_iam_coap_resource vm_iam_set_device_info_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "device-info", "{key}"},
    .action = "IAM:SetDeviceInfo",
    .reads = VM_IAM_READS_KEY | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"},
               {&key_given, 500, NULL},
               {&vm_iam_coap_decoded, 0, NULL},
               {&key_is_friendly_name, 404, "No such key"},
               {&vm_iam_coap_text_given, 400, "Friendly name missing"},
               {&text_fits_friendly_name, 400, "Friendly name length exceeded"}},
    .answer = &answer_friendly_name,
};
