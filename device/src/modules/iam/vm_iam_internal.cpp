/*
 * Decides whether a connection may perform an action, and holds the operations on users and state
 * that the module shares. A check turns the connection into a user, the user into a role and the
 * role into policies, then runs their statements against a map of attributes while one effect is
 * carried along. The functions take no lock themselves; the authorization handler, for one, holds
 * the module's lock around its calls. Those that change a user mark the state as changed only
 * after the change has succeeded.
 */
#include "vm_iam_internal.h"

#include <util/vu_allocator.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// The result belongs to the caller, who frees it with vm_iam_free. NULL can mean that the device
// gave no fingerprint or that the copy failed.
char* vm_iam_connection_fingerprint(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    char* fingerprint = NULL;
    if (velto_device_connection_get_client_fingerprint(iam->device, ref, &fingerprint) != VELTO_DEVICE_OK) {
        return NULL;
    }
    // Copied into the module's own memory, because the device's string has to be freed with
    // velto_device_string_free and callers should not have to know which kind they hold.
    char* copy = vm_iam_strdup(fingerprint);
    velto_device_string_free(fingerprint);
    return copy;
}

struct vm_iam_user* vm_iam_find_user_by_fingerprint(struct vm_iam* iam, const char* fingerprint)
{
    if (fingerprint == NULL || iam->state == NULL) {
        return NULL;
    }
    // If several users have the same fingerprint, the first in the list is taken.
    VU_LLIST_FOREACH(struct vm_iam_user, user, &iam->state->users)
    {
        if (vm_iam_user_has_fingerprint(user, fingerprint)) {
            return user;
        }
    }
    return NULL;
}

static struct vm_iam_user* find_user(struct vm_iam* iam, VeltoDeviceConnectionRef ref, const char* fingerprint)
{
    struct vm_iam_user* user = vm_iam_find_user_by_fingerprint(iam, fingerprint);
    // The fingerprint goes before the password. A connection whose fingerprint belongs to one user
    // counts as that user even if it logged in with the name of another.
    if (user == NULL && velto_device_connection_is_password_authenticated(iam->device, ref)) {
        char* username = NULL;
        if (velto_device_connection_get_password_authentication_username(iam->device, ref, &username) ==
            VELTO_DEVICE_OK) {
            user = vm_iam_state_find_user_by_username(iam->state, username);
            velto_device_string_free(username);
        }
    }
    return user;
}

// The returned user is part of the state and not a copy, so it must not be used after the user is
// deleted.
struct vm_iam_user* vm_iam_find_user_by_connection(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    struct vm_iam_user* user = find_user(iam, ref, fingerprint);
    vm_iam_free(fingerprint);
    return user;
}

// Refusal is the default. Access is given only if the role exists, each of its policies is found
// and the final effect is allow.
bool vm_iam_check_access(struct vm_iam* iam, VeltoDeviceConnectionRef ref, const char* action,
                         struct vu_string_map* attributes)
{
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    // A connection without a fingerprint is refused before any policy is read. A virtual one may
    // go on without it and is then matched by password name or gets the unpaired role.
    if (fingerprint == NULL && !velto_device_connection_is_virtual(iam->device, ref)) {
        return false;
    }
    struct vu_string_map attrs;
    vu_string_map_init(&attrs, vm_iam_get_allocator());
    // Works on a copy, so that the connection's own attributes added below do not show up in the
    // caller's map.
    if (attributes != NULL) {
        for (struct vu_llist_iterator it = vu_string_map_begin(attributes); !vu_string_map_is_end(&it);
             vu_string_map_next(&it)) {
            vu_string_map_insert(&attrs, vu_string_map_key(&it), vu_string_map_value(&it));
        }
    }
    // Written as the exact words that to_bool accepts, so that a Bool condition can test it.
    vu_string_map_insert(&attrs, "Connection:IsLocal",
                         velto_device_connection_is_local(iam->device, ref) ? "true" : "false");

    struct vm_iam_user* user = find_user(iam, ref, fingerprint);
    vm_iam_free(fingerprint);
    const char* roleId;
    const char* logName;
    if (user != NULL) {
        // With this, a policy value of ${Connection:Username} stands for the name of the
        // requesting user, so one statement can limit each user to what carries their own name.
        vu_string_map_insert(&attrs, "Connection:Username", user->username);
        roleId = user->role;
        logName = user->username;
    } else {
        roleId = iam->conf != NULL ? iam->conf->unpairedRole : NULL;
        logName = "Not Paired";
    }

    bool allow = false;
    struct vm_iam_role* role = vm_iam_configuration_find_role(iam->conf, roleId);
    if (role != NULL) {
        // One effect is carried through all policies of the role, so a deny wins in any order:
        // allow then deny ends as deny, and deny then allow stays deny.
        vm_iam_effect result = VM_IAM_EFFECT_NO_MATCH;
        bool missingPolicy = false;
        for (struct vu_vector_iterator it = vu_string_set_begin(&role->policies); !vu_string_set_is_end(&it);
             vu_string_set_next(&it)) {
            const char* policyId = vu_string_set_get_element(&it);
            struct vm_iam_policy* policy = vm_iam_configuration_find_policy(iam->conf, policyId);
            if (policy == NULL) {
                VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "The policy %s for the role %s does not exist", policyId,
                           role->id);
                // Refuses even if an earlier policy allowed the action, since the missing one
                // might have denied it.
                missingPolicy = true;
                break;
            }
            vm_iam_evaluate_policies(&result, policy, action, &attrs);
        }
        allow = !missingPolicy && result == VM_IAM_EFFECT_ALLOW;
    }
    VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "IAM access from the user: %s, request action: %s, verdict: %s", logName,
               action, allow ? "ALLOW" : "DENY");
    vu_string_map_deinit(&attrs);
    return allow;
}

// The result is input as well as output: the caller sets it to no match before the first policy
// and passes it on unchanged to the next.
void vm_iam_evaluate_policies(vm_iam_effect* result, struct vm_iam_policy* policy, const char* action,
                              struct vu_string_map* attributes)
{
    VU_LLIST_FOREACH(struct vm_iam_statement, statement, &policy->statements)
    {
        // Deny and error are final. Tested before each statement, this also covers a result
        // brought along from an earlier policy.
        if (*result == VM_IAM_EFFECT_DENY || *result == VM_IAM_EFFECT_ERROR) {
            return;
        }
        vm_iam_effect outcome = vm_iam_statement_evaluate(statement, action, attributes);
        if (outcome != VM_IAM_EFFECT_NO_MATCH) {
            *result = outcome;
        }
    }
}

// Conditions are joined by "and". They are tried in list order and the first that fails decides,
// so an error counts only if the conditions before it matched.
vm_iam_effect vm_iam_statement_evaluate(struct vm_iam_statement* statement, const char* action,
                                        struct vu_string_map* attributes)
{
    if (action == NULL || !vu_string_set_contains(&statement->actions, action)) {
        return VM_IAM_EFFECT_NO_MATCH;
    }
    VU_LLIST_FOREACH(struct vm_iam_condition, condition, &statement->conditions)
    {
        enum vm_iam_condition_result r = vm_iam_condition_evaluate(condition, attributes);
        if (r == VM_IAM_CONDITION_RESULT_NO_MATCH) {
            return VM_IAM_EFFECT_NO_MATCH;
        }
        // An error is passed on even from an allow statement, and vm_iam_check_access refuses on
        // it as on anything but allow.
        if (r == VM_IAM_CONDITION_RESULT_ERROR) {
            return VM_IAM_EFFECT_ERROR;
        }
    }
    return statement->effect;
}

// Decimal floating point, the whole text consumed; "" is 0.
static bool to_number(const char* text, double* out)
{
    char* end = NULL;
    errno = 0;
    *out = strtod(text, &end);
    // strtod leaves end at the first character it did not use: "12x" fails at the x and "abc" at
    // its start, while "12" ends at the terminator and passes.
    return end != NULL && *end == 0;
}

// Just these two lowercase words count. "TRUE" or "1" make the comparison an error, not false.
static bool to_bool(const char* text, bool* out)
{
    if (strcmp(text, "true") == 0) {
        *out = true;
        return true;
    }
    if (strcmp(text, "false") == 0) {
        *out = false;
        return true;
    }
    return false;
}

// The left side is the request's attribute and the right side the policy's value: an attribute of
// 5 with NumericLessThan and the value 10 matches.
static enum vm_iam_condition_result compare(vm_iam_condition_operator op, const char* left, const char* right)
{
    using R = enum vm_iam_condition_result;
    auto match = [](bool b) -> R { return b ? VM_IAM_CONDITION_RESULT_MATCH : VM_IAM_CONDITION_RESULT_NO_MATCH; };
    switch (op) {
        case VM_IAM_CONDITION_OPERATOR_STRING_EQUALS:
            return match(strcmp(left, right) == 0);
        case VM_IAM_CONDITION_OPERATOR_STRING_NOT_EQUALS:
            return match(strcmp(left, right) != 0);
        case VM_IAM_CONDITION_OPERATOR_BOOL: {
            bool l, r;
            if (!to_bool(left, &l) || !to_bool(right, &r)) {
                return VM_IAM_CONDITION_RESULT_ERROR;
            }
            return match(l == r);
        }
        // The numeric operators go on below. Texts are parsed as numbers only for them, since
        // otherwise a string comparison of two names would end as an error.
        default:
            break;
    }
    double l, r;
    if (!to_number(left, &l) || !to_number(right, &r)) {
        return VM_IAM_CONDITION_RESULT_ERROR;
    }
    switch (op) {
        case VM_IAM_CONDITION_OPERATOR_NUMERIC_EQUALS:
            return match(l == r);
        case VM_IAM_CONDITION_OPERATOR_NUMERIC_NOT_EQUALS:
            return match(!(l == r));
        case VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN:
            return match(l < r);
        case VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN_EQUALS:
            return match(l <= r);
        case VM_IAM_CONDITION_OPERATOR_NUMERIC_GREATER_THAN:
            return match(l > r);
        // Only NumericGreaterThanEquals is left here, because vm_iam_condition_evaluate lets no
        // operator outside the enum through.
        default:
            return match(l >= r);
    }
}

// Values are joined by "or", also for the negated operators. StringNotEquals with the values "a"
// and "b" matches the attribute "a", because it differs from "b"; to exclude both, a statement
// needs two conditions.
enum vm_iam_condition_result vm_iam_condition_evaluate(struct vm_iam_condition* condition,
                                                       struct vu_string_map* attributes)
{
    struct vu_llist_iterator attribute = vu_string_map_get(attributes, condition->key);
    // A missing attribute never matches, not even with a NotEquals operator, so its statement does
    // not apply.
    if (vu_string_map_is_end(&attribute)) {
        return VM_IAM_CONDITION_RESULT_NO_MATCH;
    }
    const char* left = vu_string_map_value(&attribute);
    for (struct vu_vector_iterator it = vu_string_set_begin(&condition->values); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        const char* right = vu_string_set_get_element(&it);
        size_t length = strlen(right);
        // A value of the form ${name} is replaced by the attribute of that name.
        // ${Connection:Username} has 22 characters, so the name starts at offset 2 and is 19 long.
        // The length test keeps length - 3 from going below zero.
        if (length > 2 && strncmp(right, "${", 2) == 0 && right[length - 1] == '}') {
            struct vu_llist_iterator variable = vu_string_map_getn(attributes, right + 2, length - 3);
            if (vu_string_map_is_end(&variable)) {
                // An unknown variable drops just this value; the others are still tried.
                continue;
            }
            right = vu_string_map_value(&variable);
        }
        // Tested per value, so an unknown operator is an error only when there is a value to
        // compare with.
        if (condition->op < 0 || condition->op > VM_IAM_CONDITION_OPERATOR_BOOL) {
            return VM_IAM_CONDITION_RESULT_ERROR;
        }
        enum vm_iam_condition_result r = compare(condition->op, left, right);
        // An error ends the search as a match does, even if a later value would have matched.
        if (r != VM_IAM_CONDITION_RESULT_NO_MATCH) {
            return r;
        }
    }
    return VM_IAM_CONDITION_RESULT_NO_MATCH;
}

bool vm_iam_add_server_connect_token(struct vm_iam* iam, const char* sct)
{
    VeltoDeviceError ec = velto_device_add_server_connect_token(iam->device, sct);
    // A device that does not implement these tokens counts as success, so that the caller does not
    // fail for lack of the feature.
    return ec == VELTO_DEVICE_OK || ec == VELTO_DEVICE_NOT_IMPLEMENTED;
}

// Only raises a flag. Nothing is written or reported from here.
void vm_iam_mark_state_changed(struct vm_iam* iam)
{
    iam->stateChanged = true;
}

enum vm_iam_error vm_iam_delete_user(struct vm_iam* iam, const char* username)
{
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL) {
        return VM_IAM_ERROR_NO_SUCH_USER;
    }
    // Unlinked before it is freed, so the list never holds a dead node. User pointers from earlier
    // lookups are invalid after this.
    vu_llist_erase_node(&user->node);
    vm_iam_user_free(user);
    vm_iam_mark_state_changed(iam);
    return VM_IAM_ERROR_OK;
}

// The user is checked before the role, so if both are unknown the answer is that the user does not
// exist.
enum vm_iam_error vm_iam_set_user_role(struct vm_iam* iam, const char* username, const char* roleId)
{
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL) {
        return VM_IAM_ERROR_NO_SUCH_USER;
    }
    if (vm_iam_configuration_find_role(iam->conf, roleId) == NULL) {
        return VM_IAM_ERROR_NO_SUCH_ROLE;
    }
    if (!vm_iam_state_user_set_role(user, roleId)) {
        return VM_IAM_ERROR_FAILED;
    }
    vm_iam_mark_state_changed(iam);
    return VM_IAM_ERROR_OK;
}

enum vm_iam_error vm_iam_set_user_notification_categories(struct vm_iam* iam, const char* username,
                                                          struct vu_string_set* categories)
{
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, username);
    if (user == NULL) {
        return VM_IAM_ERROR_NO_SUCH_USER;
    }
    // All categories are checked before any is stored, so a single unknown one leaves the user's
    // set as it was. An empty set passes.
    for (struct vu_vector_iterator it = vu_string_set_begin(categories); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        if (!vu_string_set_contains(&iam->notificationCategories, vu_string_set_get_element(&it))) {
            return VM_IAM_ERROR_INVALID_CATEGORY;
        }
    }
    if (!vm_iam_user_set_notification_categories(user, categories)) {
        return VM_IAM_ERROR_FAILED;
    }
    vm_iam_mark_state_changed(iam);
    return VM_IAM_ERROR_OK;
}

// An unset text counts as length 0 and so passes every upper limit below.
static size_t len(const char* s)
{
    return s == NULL ? 0 : strlen(s);
}

static bool fingerprints_valid(struct vm_iam_user* user)
{
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        // Only the length is checked, not which characters are used. A user without fingerprints
        // is valid.
        if (strlen(entry->fingerprint) != 64) {
            return false;
        }
    }
    return true;
}

// Only reads the state and stops at the first rule that is broken. The upper limits are inclusive:
// with maxUsers at 10, ten users pass and eleven fail.
bool vm_iam_validate_state(struct vm_iam* iam, struct vm_iam_state* state)
{
    size_t users = vm_iam_state_user_count(state);
    // Passwords are tested for NULL instead of going through len, because they also have a
    // minimum: an unset one is fine, while one that is set but too short is not.
    const char* pw = state->passwordOpenPassword;
    if (users > iam->maxUsers ||
        (pw != NULL && (strlen(pw) < iam->minPasswordLength || strlen(pw) > iam->maxPasswordLength)) ||
        len(state->passwordOpenSct) > iam->maxSctLength ||
        len(state->initialPairingUsername) > iam->maxUsernameLength ||
        len(state->friendlyName) > iam->maxFriendlyNameLength) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR,
                   "One of the following length checks failed. maxUsers: %d>%d, passwordOpenPassword: %d>%d>%d, "
                   "passwordOpenSct: %d>%d, initialPairingUsername: %d>%d, friendlyName: %d>%d",
                   (int)users, (int)iam->maxUsers, (int)iam->minPasswordLength, (int)len(pw),
                   (int)iam->maxPasswordLength, (int)len(state->passwordOpenSct), (int)iam->maxSctLength,
                   (int)len(state->initialPairingUsername), (int)iam->maxUsernameLength,
                   (int)len(state->friendlyName), (int)iam->maxFriendlyNameLength);
        return false;
    }
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        bool fingerprintsOk = fingerprints_valid(user);
        const char* upw = user->password;
        if (len(user->username) > iam->maxUsernameLength || len(user->displayName) > iam->maxDisplayNameLength ||
            (upw != NULL && (strlen(upw) < iam->minPasswordLength || strlen(upw) > iam->maxPasswordLength)) ||
            !fingerprintsOk || len(user->sct) > iam->maxSctLength ||
            len(user->fcmToken) > iam->maxFcmTokenLength ||
            len(user->fcmProjectId) > iam->maxFcmProjectIdLength ||
            len(user->oauthSubject) > iam->maxOauthSubjectLength) {
            VM_IAM_LOG(iam, VM_IAM_LOG_ERROR,
                       "A user exceeded length a length limit. username: %d>%d, displayName: %d>%d, password: "
                       "%d>%d>%d, fingerprint: %s, sct: %d>%d, fcmToken: %d>%d, fcmProjectId: %d>%d, "
                       "oauthSubject: %d>%d",
                       (int)len(user->username), (int)iam->maxUsernameLength, (int)len(user->displayName),
                       (int)iam->maxDisplayNameLength, (int)iam->minPasswordLength, (int)len(upw),
                       (int)iam->maxPasswordLength, fingerprintsOk ? "valid" : "invalid", (int)len(user->sct),
                       (int)iam->maxSctLength, (int)len(user->fcmToken), (int)iam->maxFcmTokenLength,
                       (int)len(user->fcmProjectId), (int)iam->maxFcmProjectIdLength, (int)len(user->oauthSubject),
                       (int)iam->maxOauthSubjectLength);
            return false;
        }
        for (struct vu_vector_iterator it = vu_string_set_begin(&user->notificationCategories);
             !vu_string_set_is_end(&it); vu_string_set_next(&it)) {
            // Each category must be one the module knows. A single unknown one rejects the whole
            // state, without a log line of its own.
            if (!vu_string_set_contains(&iam->notificationCategories, vu_string_set_get_element(&it))) {
                return false;
            }
        }
    }
    return true;
}

// Both pointers are written even on failure, when one of the two objects may exist. They can then
// still be handed to vm_iam_listener_release.
VeltoDeviceError vm_iam_listener_new(VeltoDevice* device, VeltoDeviceListener** listener, VeltoDeviceFuture** future)
{
    *listener = velto_device_listener_new(device);
    *future = velto_device_future_new(device);
    return *listener == NULL || *future == NULL ? VELTO_DEVICE_OUT_OF_MEMORY : VELTO_DEVICE_OK;
}

// Takes the addresses of the pointers so that the handler's own fields are cleared and do not keep
// pointing to freed objects.
void vm_iam_listener_release(VeltoDeviceListener** listener, VeltoDeviceFuture** future)
{
    velto_device_listener_free(*listener);
    velto_device_future_free(*future);
    *listener = NULL;
    *future = NULL;
}
