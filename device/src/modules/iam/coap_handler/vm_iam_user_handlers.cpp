// The user resources: the connection's own user, listing, creating,
// deleting and changing users.
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

#include <string.h>

void vm_iam_user_encode_cbor(struct vm_iam_cbor_writer* w, void* context)
{
    struct vm_iam_user* user = (struct vm_iam_user*)context;
    vm_iam_cbor_write_map(w);
    vm_iam_cbor_write_text(w, "Username");
    vm_iam_cbor_write_text(w, user->username);
    if (user->displayName != NULL) {
        vm_iam_cbor_write_text(w, "DisplayName");
        vm_iam_cbor_write_text(w, user->displayName);
    }
    if (user->role != NULL) {
        vm_iam_cbor_write_text(w, "Role");
        vm_iam_cbor_write_text(w, user->role);
    }
    vm_iam_cbor_write_text(w, "Fingerprints");
    vm_iam_cbor_write_array(w);
    const char* last = NULL;
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        vm_iam_cbor_write_map(w);
        vm_iam_cbor_write_text(w, "Fingerprint");
        vm_iam_cbor_write_text(w, entry->fingerprint);
        if (entry->name != NULL) {
            vm_iam_cbor_write_text(w, "Name");
            vm_iam_cbor_write_text(w, entry->name);
        }
        vm_iam_cbor_write_end(w);
        last = entry->fingerprint;
    }
    vm_iam_cbor_write_end(w);
    if (last != NULL) {
        vm_iam_cbor_write_text(w, "Fingerprint");
        vm_iam_cbor_write_text(w, last);
    }
    if (user->sct != NULL) {
        vm_iam_cbor_write_text(w, "Sct");
        vm_iam_cbor_write_text(w, user->sct);
    }
    if (user->fcmToken != NULL || user->fcmProjectId != NULL) {
        vm_iam_cbor_write_text(w, "Fcm");
        vm_iam_cbor_write_map(w);
        if (user->fcmToken != NULL) {
            vm_iam_cbor_write_text(w, "Token");
            vm_iam_cbor_write_text(w, user->fcmToken);
        }
        if (user->fcmProjectId != NULL) {
            vm_iam_cbor_write_text(w, "ProjectId");
            vm_iam_cbor_write_text(w, user->fcmProjectId);
        }
        vm_iam_cbor_write_end(w);
    }
    vm_iam_cbor_write_text(w, "NotificationCategories");
    vm_iam_cbor_write_array(w);
    for (struct vu_vector_iterator it = vu_string_set_begin(&user->notificationCategories);
         !vu_string_set_is_end(&it); vu_string_set_next(&it)) {
        vm_iam_cbor_write_text(w, vu_string_set_get_element(&it));
    }
    vm_iam_cbor_write_end(w);
    if (user->oauthSubject != NULL) {
        vm_iam_cbor_write_text(w, "OauthSubject");
        vm_iam_cbor_write_text(w, user->oauthSubject);
    }
    vm_iam_cbor_write_end(w);
}

namespace {

void encode_usernames(struct vm_iam_cbor_writer* w, void* context)
{
    struct vm_iam_state* state = (struct vm_iam_state*)context;
    vm_iam_cbor_write_array(w);
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        vm_iam_cbor_write_text(w, user->username);
    }
    vm_iam_cbor_write_end(w);
}

void access_denied(VeltoDeviceCoapRequest* request)
{
    vm_iam_coap_error(request, 403, "Access Denied");
}

// Access to an action on the user named in the path.
bool user_access(struct vm_iam* iam, VeltoDeviceCoapRequest* request, const char* action, const char* username,
                 const char* roleId = NULL)
{
    struct vu_string_map attributes;
    vu_string_map_init(&attributes, vm_iam_get_allocator());
    vu_string_map_insert(&attributes, "IAM:Username", username);
    if (roleId != NULL) {
        vu_string_map_insert(&attributes, "IAM:RoleId", roleId);
    }
    bool allowed = vm_iam_check_access(iam, velto_device_coap_request_get_connection_ref(request), action,
                                       &attributes);
    vu_string_map_deinit(&attributes);
    return allowed;
}

void answer_cbor_or_no_memory(VeltoDeviceCoapRequest* request, uint16_t code, vm_iam_cbor_encoder encoder,
                              void* context)
{
    if (vm_iam_coap_answer_cbor(request, code, encoder, context) == VM_IAM_NO_MEMORY) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    }
}

// The "user" parameter and the decoded body of a request that changes a
// user; false when the request has been answered with a refusal.
bool user_and_body(VeltoDeviceCoapRequest* request, const char** username, struct vm_iam_cbor_value* value)
{
    *username = velto_device_coap_request_get_parameter(request, "user");
    if (*username == NULL) {
        vm_iam_coap_error(request, 400, "Bad request");
        return false;
    }
    int decoded = vm_iam_cbor_decode_request(request, value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return false;
    }
    return true;
}

// The steps every "PUT iam/users/{user}/<text field>" shares: the user
// parameter, the decoded text (or null when allowed) and its length.
struct text_field {
    const char* action;
    const char* wrongTypeText;
    const char* lengthText;
    size_t minLength;
    size_t maxLength;
    bool nullAllowed;
    bool (*set)(struct vm_iam_user* user, const char* value);
};

void set_text_field(struct vm_iam* iam, VeltoDeviceCoapRequest* request, const text_field& field)
{
    const char* username = NULL;
    struct vm_iam_cbor_value value;
    if (!user_and_body(request, &username, &value)) {
        return;
    }
    char* text = NULL;
    enum vm_iam_cbor_text_result r = vm_iam_cbor_decode_text(&value, &text);
    if (r != VM_IAM_CBOR_TEXT && !(r == VM_IAM_CBOR_NULL && field.nullAllowed)) {
        vm_iam_coap_error(request, 400, field.wrongTypeText);
        return;
    }
    if (text != NULL && (strlen(text) < field.minLength || strlen(text) > field.maxLength)) {
        vm_iam_coap_error(request, 400, field.lengthText);
    } else if (!user_access(iam, request, field.action, username)) {
        access_denied(request);
    } else {
        struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
        if (user == NULL) {
            vm_iam_coap_error(request, 404, NULL);
        } else if (!field.set(user, text)) {
            vm_iam_coap_error(request, 500, "Insufficient resources");
        } else {
            vm_iam_coap_answer_changed(iam, request, 204);
        }
    }
    vm_iam_free(text);
}

} // namespace

void vm_iam_get_me_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam_user* user =
        vm_iam_find_user_by_connection(handler->iam, velto_device_coap_request_get_connection_ref(request));
    if (user == NULL) {
        vm_iam_coap_error(request, 404, "Not paired");
        return;
    }
    vm_iam_coap_answer_cbor(request, 205, &vm_iam_user_encode_cbor, user);
}

void vm_iam_list_users_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    if (!vm_iam_check_access(iam, velto_device_coap_request_get_connection_ref(request), "IAM:ListUsers", NULL)) {
        access_denied(request);
        return;
    }
    vm_iam_coap_answer_cbor(request, 205, &encode_usernames, iam->state);
}

void vm_iam_get_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    if (username == NULL) {
        vm_iam_coap_error(request, 500, NULL);
        return;
    }
    if (!user_access(iam, request, "IAM:GetUser", username)) {
        access_denied(request);
        return;
    }
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL) {
        vm_iam_coap_error(request, 404, NULL);
        return;
    }
    answer_cbor_or_no_memory(request, 205, &vm_iam_user_encode_cbor, user);
}

void vm_iam_create_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    if (!vm_iam_check_access(iam, velto_device_coap_request_get_connection_ref(request), "IAM:CreateUser", NULL)) {
        access_denied(request);
        return;
    }
    if (vm_iam_state_user_count(iam->state) >= iam->maxUsers) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return;
    }
    char* username = NULL;
    if (vm_iam_cbor_decode_kv_text(&value, "Username", &username) != VM_IAM_CBOR_TEXT) {
        vm_iam_coap_error(request, 400, "Username missing");
        return;
    }
    struct vm_iam_user* user = NULL;
    char* sct = NULL;
    if (!vm_iam_check_username(username)) {
        vm_iam_coap_error(request, 400, "Invalid username");
    } else if (strlen(username) > iam->maxUsernameLength) {
        vm_iam_coap_error(request, 400, "Username too long");
    } else if (vm_iam_state_find_user_by_username(iam->state, username) != NULL) {
        vm_iam_coap_error(request, 409, "Conflict");
    } else if ((user = vm_iam_state_create_user(username)) == NULL) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else if (velto_device_create_server_connect_token(iam->device, &sct) != VELTO_DEVICE_OK || sct == NULL ||
               strlen(sct) > iam->maxSctLength || !vm_iam_state_user_set_sct(user, sct) ||
               !vm_iam_add_user_to_state(iam, user)) {
        vm_iam_user_free(user);
        vm_iam_coap_error(request, 500, "Server error");
    } else {
        answer_cbor_or_no_memory(request, 201, &vm_iam_user_encode_cbor, user);
    }
    velto_device_string_free(sct);
    vm_iam_free(username);
}

void vm_iam_delete_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    if (username == NULL) {
        vm_iam_coap_error(request, 500, NULL);
        return;
    }
    if (!user_access(iam, request, "IAM:DeleteUser", username)) {
        access_denied(request);
        return;
    }
    enum vm_iam_error result = vm_iam_delete_user(iam, username);
    if (result == VM_IAM_ERROR_NO_SUCH_USER) {
        vm_iam_coap_error(request, 404, "No Such User");
    } else if (result != VM_IAM_ERROR_OK) {
        vm_iam_coap_error(request, 500, "Internal Server Error");
    } else {
        vm_iam_coap_answer(request, 202);
    }
}

void vm_iam_set_user_role_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    if (username == NULL) {
        vm_iam_coap_error(request, 500, NULL);
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return;
    }
    char* role = NULL;
    if (vm_iam_cbor_decode_text(&value, &role) != VM_IAM_CBOR_TEXT) {
        vm_iam_coap_error(request, 400, "Role missing");
        return;
    }
    if (!user_access(iam, request, "IAM:SetUserRole", username, role)) {
        access_denied(request);
    } else if (vm_iam_set_user_role(iam, username, role) != VM_IAM_ERROR_OK) {
        vm_iam_coap_error(request, 404, NULL);
    } else {
        vm_iam_coap_answer(request, 204);
    }
    vm_iam_free(role);
}

void vm_iam_set_user_username_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = NULL;
    struct vm_iam_cbor_value value;
    if (!user_and_body(request, &username, &value)) {
        return;
    }
    char* newName = NULL;
    enum vm_iam_cbor_text_result r = vm_iam_cbor_decode_text(&value, &newName);
    if (r != VM_IAM_CBOR_TEXT && r != VM_IAM_CBOR_NULL) {
        vm_iam_coap_error(request, 400, "Bad request");
        return;
    }
    struct vm_iam_user* user = NULL;
    if (r == VM_IAM_CBOR_NULL) {
        vm_iam_coap_error(request, 400, "Username missing");
    } else if (!vm_iam_check_username(newName)) {
        vm_iam_coap_error(request, 400, "Invalid username");
    } else if (strlen(newName) > iam->maxUsernameLength) {
        vm_iam_coap_error(request, 400, "Username too long");
    } else if (!user_access(iam, request, "IAM:SetUserUsername", username)) {
        access_denied(request);
    } else if (vm_iam_state_find_user_by_username(iam->state, newName) != NULL) {
        vm_iam_coap_error(request, 409, "Conflict");
    } else if ((user = vm_iam_state_find_user_by_username(iam->state, username)) == NULL) {
        vm_iam_coap_error(request, 404, NULL);
    } else if (!vm_iam_user_set_username(user, newName)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(newName);
}

void vm_iam_set_user_display_name_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    set_text_field(handler->iam, request,
                   {"IAM:SetUserDisplayName", "Invalid Display Name", "Invalid Display Name length", 0,
                    handler->iam->maxDisplayNameLength, true, &vm_iam_user_set_display_name});
}

void vm_iam_set_user_password_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    set_text_field(handler->iam, request,
                   {"IAM:SetUserPassword", "Password missing", "Invalid Password length",
                    handler->iam->minPasswordLength, handler->iam->maxPasswordLength, true,
                    &vm_iam_state_user_set_password});
}

void vm_iam_set_user_oauth_subject_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    set_text_field(handler->iam, request,
                   {"IAM:SetUserOauthSubject", "Invalid Oauth Subject", "Invalid Oauth Subject length", 0,
                    handler->iam->maxOauthSubjectLength, true, &vm_iam_user_set_oauth_subject});
}

void vm_iam_set_user_sct_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = NULL;
    struct vm_iam_cbor_value value;
    if (!user_and_body(request, &username, &value)) {
        return;
    }
    char* sct = NULL;
    if (vm_iam_cbor_decode_text(&value, &sct) != VM_IAM_CBOR_TEXT || strlen(sct) > iam->maxSctLength) {
        vm_iam_coap_error(request, 400, "Invalid SCT");
        vm_iam_free(sct);
        return;
    }
    struct vm_iam_user* user = NULL;
    if (!user_access(iam, request, "IAM:SetUserSct", username)) {
        access_denied(request);
    } else if ((user = vm_iam_state_find_user_by_username(iam->state, username)) == NULL) {
        vm_iam_coap_error(request, 404, NULL);
    } else if (!vm_iam_state_user_set_sct(user, sct)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        vm_iam_add_server_connect_token(iam, sct);
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(sct);
}

void vm_iam_set_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = NULL;
    struct vm_iam_cbor_value value;
    if (!user_and_body(request, &username, &value)) {
        return;
    }
    char* fingerprint = NULL;
    enum vm_iam_cbor_text_result r = vm_iam_cbor_decode_text(&value, &fingerprint);
    if (r != VM_IAM_CBOR_TEXT && r != VM_IAM_CBOR_NULL) {
        vm_iam_coap_error(request, 400, "Fingerprint missing");
        return;
    }
    struct vm_iam_user* user = NULL;
    if (fingerprint != NULL && strlen(fingerprint) != 64) {
        vm_iam_coap_error(request, 400, "Invalid fingerprint length");
    } else if (!user_access(iam, request, "IAM:SetUserFingerprint", username)) {
        access_denied(request);
    } else if (vm_iam_find_user_by_fingerprint(iam, fingerprint) != NULL) {
        vm_iam_coap_error(request, 409, "Conflict");
    } else if ((user = vm_iam_state_find_user_by_username(iam->state, username)) == NULL) {
        vm_iam_coap_error(request, 404, NULL);
    } else if (!vm_iam_user_set_fingerprint(user, fingerprint)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(fingerprint);
}

void vm_iam_add_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    const char* fingerprint = velto_device_coap_request_get_parameter(request, "fingerprint");
    if (username == NULL || fingerprint == NULL) {
        vm_iam_coap_error(request, 400, "Bad request");
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return;
    }
    char* name = NULL;
    if (vm_iam_cbor_decode_kv_text(&value, "FingerprintName", &name) == VM_IAM_CBOR_EMBEDDED_NUL) {
        vm_iam_coap_error(request, 400, "Invalid fingerprint name");
        return;
    }
    struct vm_iam_user* user = NULL;
    if (strlen(fingerprint) != 64) {
        vm_iam_coap_error(request, 400, "Invalid fingerprint length");
    } else if (name != NULL && strlen(name) > iam->maxDisplayNameLength) {
        vm_iam_coap_error(request, 400, "Invalid fingerprint name length");
    } else if (!user_access(iam, request, "IAM:SetUserFingerprint", username)) {
        access_denied(request);
    } else if (vm_iam_find_user_by_fingerprint(iam, fingerprint) != NULL) {
        vm_iam_coap_error(request, 409, "Conflict");
    } else if ((user = vm_iam_state_find_user_by_username(iam->state, username)) == NULL) {
        vm_iam_coap_error(request, 404, NULL);
    } else if (!vm_iam_user_add_fingerprint(user, fingerprint, name)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(name);
}

void vm_iam_delete_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    const char* fingerprint = velto_device_coap_request_get_parameter(request, "fingerprint");
    if (username == NULL || fingerprint == NULL) {
        vm_iam_coap_error(request, 400, "Bad request");
        return;
    }
    if (!user_access(iam, request, "IAM:SetUserFingerprint", username)) {
        access_denied(request);
        return;
    }
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL || !vm_iam_user_remove_fingerprint(user, fingerprint)) {
        vm_iam_coap_error(request, 404, NULL);
        return;
    }
    vm_iam_coap_answer_changed(iam, request, 202);
}

void vm_iam_set_user_fcm_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = NULL;
    struct vm_iam_cbor_value value;
    if (!user_and_body(request, &username, &value)) {
        return;
    }
    if (!user_access(iam, request, "IAM:SetUserFcm", username)) {
        access_denied(request);
        return;
    }
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL) {
        vm_iam_coap_error(request, 404, NULL);
        return;
    }
    char* token = NULL;
    char* projectId = NULL;
    bool ok = vm_iam_cbor_decode_kv_text(&value, "Token", &token) == VM_IAM_CBOR_TEXT &&
              vm_iam_cbor_decode_kv_text(&value, "ProjectId", &projectId) == VM_IAM_CBOR_TEXT &&
              strlen(token) < iam->maxFcmTokenLength && strlen(projectId) < iam->maxFcmProjectIdLength;
    if (!ok) {
        vm_iam_coap_error(request, 400, "Bad request");
    } else if (!vm_iam_user_set_fcm_token(user, token) || !vm_iam_user_set_fcm_project_id(user, projectId)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        vm_iam_coap_answer_changed(iam, request, 204);
    }
    vm_iam_free(token);
    vm_iam_free(projectId);
}

void vm_iam_set_user_notification_categories_handle(struct vm_iam_coap_handler* handler,
                                                    VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    const char* username = velto_device_coap_request_get_parameter(request, "user");
    if (username == NULL) {
        vm_iam_coap_error(request, 400, "Bad request");
        return;
    }
    if (!user_access(iam, request, "IAM:SetUserNotificationCategories", username)) {
        access_denied(request);
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
        return;
    }
    struct vu_string_set categories;
    vu_string_set_init(&categories, vm_iam_get_allocator());
    if (!vm_iam_cbor_decode_string_set(&value, &categories)) {
        vm_iam_coap_error(request, 400, "Bad request");
    } else {
        enum vm_iam_error result = vm_iam_set_user_notification_categories(iam, username, &categories);
        if (result == VM_IAM_ERROR_NO_SUCH_USER) {
            vm_iam_coap_error(request, 404, NULL);
        } else if (result == VM_IAM_ERROR_INVALID_CATEGORY) {
            vm_iam_coap_error(request, 400, "One or more categories are invalid");
        } else if (result == VM_IAM_ERROR_OK) {
            vm_iam_coap_answer(request, 204);
        } else {
            vm_iam_coap_error(request, 500, "Insufficient resources");
        }
    }
    vu_string_set_deinit(&categories);
}
