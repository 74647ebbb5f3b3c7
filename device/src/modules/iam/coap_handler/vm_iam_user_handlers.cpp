// The user resources: the connection's own user, listing, creating,
// deleting and changing users.
#include "vm_iam_coap_checks.h"
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

#include <string.h>

// Shared by GET iam/me, GET iam/users/{user} and the reply to a created user, so a change here
// shows in all three. Optional texts are left out when NULL, while Username, Fingerprints and
// NotificationCategories are always written. No member tells the client about the user's password.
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
    // Remembers the last fingerprint of the list for the single Fingerprint member below. It only
    // points into the entry, which is enough because the list does not change during encoding.
    const char* last = NULL;
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        vm_iam_cbor_write_map(w);
        vm_iam_cbor_write_text(w, "Fingerprint");
        vm_iam_cbor_write_text(w, entry->fingerprint);
        // The name of a fingerprint is optional, as a client may be bound without one.
        if (entry->name != NULL) {
            vm_iam_cbor_write_text(w, "Name");
            vm_iam_cbor_write_text(w, entry->name);
        }
        vm_iam_cbor_write_end(w);
        last = entry->fingerprint;
    }
    vm_iam_cbor_write_end(w);
    // Repeats one fingerprint outside the array. With the entries A and B, Fingerprints holds both
    // and Fingerprint is B. A user without fingerprints gets the empty array and no single member.
    if (last != NULL) {
        vm_iam_cbor_write_text(w, "Fingerprint");
        vm_iam_cbor_write_text(w, last);
    }
    if (user->sct != NULL) {
        vm_iam_cbor_write_text(w, "Sct");
        vm_iam_cbor_write_text(w, user->sct);
    }
    // The nested map is opened when at least one of the two values is set, and each is then tested
    // on its own. This avoids an empty Fcm map for a user who has neither.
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

// Gives usernames only. The details of a user have to be fetched one by one through GET
// iam/users/{user}, which has its own access check.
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

// An unset text passes: the rows that refuse null say so before.
bool fits(const char* text, size_t minLength, size_t maxLength)
{
    // Both bounds are inclusive and count bytes. With bounds 8 and 10, a text of 8 or 10 bytes
    // passes and one of 7 or 11 fails. A minimum of 0 also lets the empty text through.
    return text == NULL || (strlen(text) >= minLength && strlen(text) <= maxLength);
}

// Finds the user from the connection instead of from the path and keeps it for answer_me, which
// encodes call->user as it is.
bool connection_has_user(struct vm_iam_coap_call* call)
{
    call->user = vm_iam_find_user_by_connection(call->iam, call->ref);
    return call->user != NULL;
}

bool room_for_a_user(struct vm_iam_coap_call* call)
{
    // Strictly less, because the new user is not counted yet: with maxUsers 5, a fifth user is let
    // in at a count of 4, and at 5 the request is refused.
    return vm_iam_state_user_count(call->iam->state) < call->iam->maxUsers;
}

// Hands the requested role to the access decision, so whether the caller may act can depend on
// which role is being given. The role has to be read from the body first.
bool allowed_on_user_as_role(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_user_access(call, call->text);
}

// Both come from the path. The later rows call strlen on the fingerprint and look up the user by
// name without testing for NULL.
bool user_and_fingerprint_given(struct vm_iam_coap_call* call)
{
    return call->username != NULL && call->fingerprint != NULL;
}

bool text_is_username(struct vm_iam_coap_call* call)
{
    return vm_iam_check_username(call->text);
}

bool text_fits_username(struct vm_iam_coap_call* call)
{
    return fits(call->text, 0, call->iam->maxUsernameLength);
}

// Any holder of the name counts, the user being renamed included: setting the username of alice to
// alice again is a 409 and not a silent success.
bool text_names_nobody(struct vm_iam_coap_call* call)
{
    return vm_iam_state_find_user_by_username(call->iam->state, call->text) == NULL;
}

bool text_fits_display_name(struct vm_iam_coap_call* call)
{
    return fits(call->text, 0, call->iam->maxDisplayNameLength);
}

// The only length check here with a minimum other than 0. An unset text passes whatever the
// minimum is, and answer_password then passes NULL on, the same value that answer_invited_user
// uses to end an invitation.
bool text_fits_password(struct vm_iam_coap_call* call)
{
    return fits(call->text, call->iam->minPasswordLength, call->iam->maxPasswordLength);
}

bool text_fits_oauth_subject(struct vm_iam_coap_call* call)
{
    return fits(call->text, 0, call->iam->maxOauthSubjectLength);
}

bool text_fits_sct(struct vm_iam_coap_call* call)
{
    return fits(call->text, 0, call->iam->maxSctLength);
}

// Only the length is tested, not which characters the text is made of. An unset text passes, so
// the row before decides whether null is acceptable.
bool text_is_fingerprint_length(struct vm_iam_coap_call* call)
{
    return call->text == NULL || strlen(call->text) == 64;
}

// A fingerprint that already belongs to the addressed user is a conflict too, as the owner is not
// compared with the user in the path.
bool text_fingerprint_unowned(struct vm_iam_coap_call* call)
{
    return vm_iam_find_user_by_fingerprint(call->iam, call->text) == NULL;
}

// Unlike text_is_fingerprint_length this has no NULL case: user_and_fingerprint_given has to run
// before it.
bool fingerprint_is_fingerprint_length(struct vm_iam_coap_call* call)
{
    return strlen(call->fingerprint) == 64;
}

// Fingerprint names share the limit of display names, so changing maxDisplayNameLength changes
// both. A missing name passes.
bool name_fits_display_name(struct vm_iam_coap_call* call)
{
    return fits(call->name, 0, call->iam->maxDisplayNameLength);
}

// One fingerprint may belong to one user only. Adding it again to the same user under another name
// is also refused, so a new name means removing the fingerprint first.
bool fingerprint_unowned(struct vm_iam_coap_call* call)
{
    return vm_iam_find_user_by_fingerprint(call->iam, call->fingerprint) == NULL;
}

// Both members texts, each shorter than its limit.
bool fcm_members_fit(struct vm_iam_coap_call* call)
{
    struct vm_iam* iam = call->iam;
    // The chain stops at the first failure, so strlen is reached only after both members were
    // decoded as texts. The limits are exclusive, unlike those in fits: with a limit of 10, a
    // token of 9 bytes passes and one of 10 is refused.
    return vm_iam_cbor_decode_kv_text(&call->body, "Token", &call->fcmToken) == VM_IAM_CBOR_TEXT &&
           vm_iam_cbor_decode_kv_text(&call->body, "ProjectId", &call->fcmProjectId) == VM_IAM_CBOR_TEXT &&
           strlen(call->fcmToken) < iam->maxFcmTokenLength && strlen(call->fcmProjectId) < iam->maxFcmProjectIdLength;
}

// Checks the type of the entries only. Whether the categories exist is decided later by
// vm_iam_set_user_notification_categories, which has its own 400.
bool categories_are_texts(struct vm_iam_coap_call* call)
{
    return vm_iam_cbor_decode_string_set(&call->body, &call->categories);
}

// The answer of a change to the user that only memory can make fail.
void answer_set(struct vm_iam_coap_call* call, bool set)
{
    // A failed set skips vm_iam_coap_answer_changed, so the change handling does not run for a
    // value that could not be stored.
    if (!set) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
    } else {
        vm_iam_coap_answer_changed(call->iam, call->request, 204);
    }
}

// Without memory for the map the request goes unanswered.
void answer_me(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor(call->request, 205, &vm_iam_user_encode_cbor, call->user);
}

// Passes the whole state as context, which is what encode_usernames casts it back to. Users are
// listed in the order of the state's list.
void answer_usernames(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor(call->request, 205, &encode_usernames, call->iam->state);
}

// Uses the same encoder as answer_me but another way of answering, so the two differ only when
// memory runs out.
void answer_user(struct vm_iam_coap_call* call)
{
    vm_iam_coap_answer_cbor_or_no_memory(call->request, 205, &vm_iam_user_encode_cbor, call->user);
}

void answer_created_user(struct vm_iam_coap_call* call)
{
    struct vm_iam* iam = call->iam;
    // The user is built outside the state first. Until vm_iam_add_user_to_state succeeds nobody
    // else can find it, and this function has to free it on failure.
    struct vm_iam_user* user = vm_iam_state_create_user(call->text);
    if (user == NULL) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
        return;
    }
    char* sct = NULL;
    // The order of the conditions matters: the token is tested for NULL before strlen reads it,
    // and the user joins the state last, when it already has its token. A failure at any step
    // leaves the state without a half-made user.
    if (velto_device_create_server_connect_token(iam->device, &sct) != VELTO_DEVICE_OK || sct == NULL ||
        strlen(sct) > iam->maxSctLength || !vm_iam_state_user_set_sct(user, sct) ||
        !vm_iam_add_user_to_state(iam, user)) {
        vm_iam_user_free(user);
        vm_iam_coap_error(call->request, 500, "Server error");
    } else {
        // The user belongs to the state now and must not be freed here. The reply holds the
        // complete user, which is how the client learns the new token.
        vm_iam_coap_answer_cbor_or_no_memory(call->request, 201, &vm_iam_user_encode_cbor, user);
    }
    // Reached on success and on failure alike, so the token is released once on either path. The
    // early return above happens before there is one.
    velto_device_string_free(sct);
}

void answer_deleted_user(struct vm_iam_coap_call* call)
{
    // Deletes by username because this resource has no row that looks the user up. An unknown user
    // is therefore noticed here and answered with 404.
    enum vm_iam_error result = vm_iam_delete_user(call->iam, call->username);
    if (result == VM_IAM_ERROR_NO_SUCH_USER) {
        vm_iam_coap_error(call->request, 404, "No Such User");
    } else if (result != VM_IAM_ERROR_OK) {
        vm_iam_coap_error(call->request, 500, "Internal Server Error");
    } else {
        vm_iam_coap_answer(call->request, 202);
    }
}

void answer_role(struct vm_iam_coap_call* call)
{
    // Each kind of failure gives the same 404 without a message, so an unknown user and a role
    // that was not accepted look alike to the client.
    if (vm_iam_set_user_role(call->iam, call->username, call->text) != VM_IAM_ERROR_OK) {
        vm_iam_coap_error(call->request, 404, NULL);
    } else {
        vm_iam_coap_answer(call->request, 204);
    }
}

void answer_username(struct vm_iam_coap_call* call)
{
    // The path still names the old username. call->user was found through it beforehand, so the
    // rename works on the user itself and needs no second lookup.
    answer_set(call, vm_iam_user_set_username(call->user, call->text));
}

void answer_display_name(struct vm_iam_coap_call* call)
{
    answer_set(call, vm_iam_user_set_display_name(call->user, call->text));
}

void answer_password(struct vm_iam_coap_call* call)
{
    // The text may be NULL here, since text_fits_password lets it through. It then reaches the
    // setter as NULL and not as an empty password.
    answer_set(call, vm_iam_state_user_set_password(call->user, call->text));
}

void answer_oauth_subject(struct vm_iam_coap_call* call)
{
    answer_set(call, vm_iam_user_set_oauth_subject(call->user, call->text));
}

void answer_fingerprint(struct vm_iam_coap_call* call)
{
    // Sets the fingerprint from the body, whereas answer_added_fingerprint takes it from the path
    // and can give it a name.
    answer_set(call, vm_iam_user_set_fingerprint(call->user, call->text));
}

void answer_added_fingerprint(struct vm_iam_coap_call* call)
{
    answer_set(call, vm_iam_user_add_fingerprint(call->user, call->fingerprint, call->name));
}

void answer_removed_fingerprint(struct vm_iam_coap_call* call)
{
    // A fingerprint the user does not have is a 404 without message, the same reply as for an
    // unknown user. Only a real removal goes through vm_iam_coap_answer_changed.
    if (!vm_iam_user_remove_fingerprint(call->user, call->fingerprint)) {
        vm_iam_coap_error(call->request, 404, NULL);
    } else {
        vm_iam_coap_answer_changed(call->iam, call->request, 202);
    }
}

void answer_sct(struct vm_iam_coap_call* call)
{
    // The token is stored with the user before it is added for the device, so running out of
    // memory here leaves no added token without a user that holds it.
    if (!vm_iam_state_user_set_sct(call->user, call->text)) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
        return;
    }
    // Taken back again when the write of the change fails.
    vm_iam_add_server_connect_token(call->iam, call->text);
    vm_iam_coap_answer_changed(call->iam, call->request, 204);
}

void answer_fcm(struct vm_iam_coap_call* call)
{
    // The project id is set only after the token was stored, and the two results are joined, so
    // 204 means that both are in place.
    answer_set(call, vm_iam_user_set_fcm_token(call->user, call->fcmToken) &&
                         vm_iam_user_set_fcm_project_id(call->user, call->fcmProjectId));
}

void answer_set_user_categories(struct vm_iam_coap_call* call)
{
    // Works by username and reports an unknown user itself, as no row of this resource checks for
    // one. Unknown user, unknown category and lack of memory are kept apart as 404, 400 and 500.
    enum vm_iam_error result = vm_iam_set_user_notification_categories(call->iam, call->username, &call->categories);
    if (result == VM_IAM_ERROR_NO_SUCH_USER) {
        vm_iam_coap_error(call->request, 404, NULL);
    } else if (result == VM_IAM_ERROR_INVALID_CATEGORY) {
        vm_iam_coap_error(call->request, 400, "One or more categories are invalid");
    } else if (result == VM_IAM_ERROR_OK) {
        vm_iam_coap_answer(call->request, 204);
    } else {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
    }
}

} // namespace

// Has no action and no access row: a connection sees just the user it belongs to. One without a
// user gets 404 with the message Not paired.
const struct vm_iam_coap_resource vm_iam_get_me_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "me"},
    .checks = {{&connection_has_user, 404, "Not paired"}},
    .answer = &answer_me,
};

const struct vm_iam_coap_resource vm_iam_list_users_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "users"},
    .action = "IAM:ListUsers",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"}},
    .answer = &answer_usernames,
};

// The username is tested before the access row, which needs it. Access comes before existence, so
// a caller who is not allowed gets 403 whether or not the user exists.
const struct vm_iam_coap_resource vm_iam_get_user_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "users", "{user}"},
    .action = "IAM:GetUser",
    .reads = VM_IAM_READS_USER,
    .checks = {{&vm_iam_coap_user_given, 500, NULL},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_user,
};

// The cheap refusals come first: access and room for a user need nothing from the body. The
// username must be known to be given before its form, length and uniqueness are tested, and
// answer_created_user repeats none of this.
const struct vm_iam_coap_resource vm_iam_create_user_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "users"},
    .action = "IAM:CreateUser",
    .reads = VM_IAM_READS_BODY,
    .member = "Username",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"},
               {&room_for_a_user, 500, "Insufficient resources"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_given, 400, "Username missing"},
               {&text_is_username, 400, "Invalid username"},
               {&text_fits_username, 400, "Username too long"},
               {&text_names_nobody, 409, "Conflict"}},
    .answer = &answer_created_user,
};

// There is no row for an unknown user. The result of the deletion covers that case, and it also
// comes after access has been granted.
const struct vm_iam_coap_resource vm_iam_delete_user_resource = {
    .method = VELTO_DEVICE_COAP_DELETE,
    .path = {"iam", "users", "{user}"},
    .action = "IAM:DeleteUser",
    .reads = VM_IAM_READS_USER,
    .checks = {{&vm_iam_coap_user_given, 500, NULL}, {&vm_iam_coap_allowed_on_user, 403, "Access Denied"}},
    .answer = &answer_deleted_user,
};

// Access is checked last, against the usual order, because the decision needs the role from the
// body. A body without a role is therefore a 400 even for a caller who has no rights.
const struct vm_iam_coap_resource vm_iam_set_user_role_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "role"},
    .action = "IAM:SetUserRole",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 500, NULL},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_given, 400, "Role missing"},
               {&allowed_on_user_as_role, 403, "Access Denied"}},
    .answer = &answer_role,
};

// Body errors are answered before access, but the two rows that depend on which users exist come
// after it. When the new name is taken and the user in the path is unknown, the answer is 409,
// since that row is first.
const struct vm_iam_coap_resource vm_iam_set_user_username_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "username"},
    .action = "IAM:SetUserUsername",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_or_null, 400, "Bad request"},
               {&vm_iam_coap_text_not_null, 400, "Username missing"},
               {&text_is_username, 400, "Invalid username"},
               {&text_fits_username, 400, "Username too long"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&text_names_nobody, 409, "Conflict"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_username,
};

// A null text is accepted here, unlike for the username: vm_iam_coap_text_or_null refuses other
// types, and no row asks for a text that is not null.
const struct vm_iam_coap_resource vm_iam_set_user_display_name_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "display-name"},
    .action = "IAM:SetUserDisplayName",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_or_null, 400, "Invalid Display Name"},
               {&text_fits_display_name, 400, "Invalid Display Name length"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_display_name,
};

// The length is tested before ownership, so a text of the wrong size is a 400 and never searched
// for. The user row stays last and guards call->user for answer_fingerprint.
const struct vm_iam_coap_resource vm_iam_set_user_fingerprint_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "fingerprint"},
    .action = "IAM:SetUserFingerprint",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_or_null, 400, "Fingerprint missing"},
               {&text_is_fingerprint_length, 400, "Invalid fingerprint length"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&text_fingerprint_unowned, 409, "Conflict"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_fingerprint,
};

// Uses the same action as setting and deleting a fingerprint, so one permission governs all three.
// The fingerprint is in the path, and the body is read just for its optional name.
const struct vm_iam_coap_resource vm_iam_add_user_fingerprint_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "fingerprints", "{fingerprint}"},
    .action = "IAM:SetUserFingerprint",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_FINGERPRINT | VM_IAM_READS_BODY,
    .checks = {{&user_and_fingerprint_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_name_has_no_nul, 400, "Invalid fingerprint name"},
               {&fingerprint_is_fingerprint_length, 400, "Invalid fingerprint length"},
               {&name_fits_display_name, 400, "Invalid fingerprint name length"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&fingerprint_unowned, 409, "Conflict"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_added_fingerprint,
};

// Reads no body. Its two 404 cases, an unknown user and a fingerprint the user does not have,
// carry no message and cannot be told apart.
const struct vm_iam_coap_resource vm_iam_delete_user_fingerprint_resource = {
    .method = VELTO_DEVICE_COAP_DELETE,
    .path = {"iam", "users", "{user}", "fingerprints", "{fingerprint}"},
    .action = "IAM:SetUserFingerprint",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_FINGERPRINT,
    .checks = {{&user_and_fingerprint_given, 400, "Bad request"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_removed_fingerprint,
};

// Asks for a given text where the display name also takes null, so a token can be replaced through
// this resource but not unset. Both body rows share one message.
const struct vm_iam_coap_resource vm_iam_set_user_sct_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "sct"},
    .action = "IAM:SetUserSct",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_given, 400, "Invalid SCT"},
               {&text_fits_sct, 400, "Invalid SCT"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_sct,
};

// Length errors are reported before access is checked, and they do not depend on the user in the
// path. The user row must stay ahead of answer_password, which uses call->user directly.
const struct vm_iam_coap_resource vm_iam_set_user_password_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "password"},
    .action = "IAM:SetUserPassword",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_or_null, 400, "Password missing"},
               {&text_fits_password, 400, "Invalid Password length"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_password,
};

// The members are decoded in the last row, after access and the user are settled. A body with a
// missing or overlong member is thus a 400 only for a caller who may change an existing user, and
// a 403 or 404 otherwise.
const struct vm_iam_coap_resource vm_iam_set_user_fcm_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "fcm"},
    .action = "IAM:SetUserFcm",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL},
               {&fcm_members_fit, 400, "Bad request"}},
    .answer = &answer_fcm,
};

// Access is checked before the body is looked at.
const struct vm_iam_coap_resource vm_iam_set_user_notification_categories_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "notification-categories"},
    .action = "IAM:SetUserNotificationCategories",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&categories_are_texts, 400, "Bad request"}},
    .answer = &answer_set_user_categories,
};

// Follows the display name rows with its own limit. An unset subject passes the length row and
// reaches the setter as NULL, and an empty text passes as well because the minimum is 0.
const struct vm_iam_coap_resource vm_iam_set_user_oauth_subject_resource = {
    .method = VELTO_DEVICE_COAP_PUT,
    .path = {"iam", "users", "{user}", "oauth-subject"},
    .action = "IAM:SetUserOauthSubject",
    .reads = VM_IAM_READS_USER | VM_IAM_READS_BODY,
    .checks = {{&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_or_null, 400, "Invalid Oauth Subject"},
               {&text_fits_oauth_subject, 400, "Invalid Oauth Subject length"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, NULL}},
    .answer = &answer_oauth_subject,
};
