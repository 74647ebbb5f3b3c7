// Which pairing modes a connection may use, and the users pairing creates.
#include "vm_iam_internal.h"

#include <string.h>

// Decides whether a connection may use a pairing mode and creates or binds the user that results.
// The four checks combine the access policies with the state's switches, and the two local modes
// also require a local connection. A new user is built completely outside the state and joins it
// last, through the function below, which registers the server connect token first. A failed
// registration therefore leaves the state untouched and the user still owned by the caller.
bool vm_iam_add_user_to_state(struct vm_iam* iam, struct vm_iam_user* user)
{
    if (user->sct != NULL && !vm_iam_add_server_connect_token(iam, user->sct)) {
        return false;
    }
    vm_iam_state_add_user(iam->state, user);
    vm_iam_mark_state_changed(iam);
    return true;
}

enum vm_iam_error vm_iam_pair_new_user(struct vm_iam* iam, const char* username, const char* fingerprint,
                                       const char* fingerprintName)
{
    // A missing fingerprint is reported as an invalid username too, so this error does not prove
    // that the name was at fault.
    if (username == NULL || fingerprint == NULL || !vm_iam_check_username(username) ||
        strlen(username) > iam->maxUsernameLength) {
        return VM_IAM_ERROR_INVALID_USERNAME;
    }
    struct vm_iam_user* owner = vm_iam_find_user_by_fingerprint(iam, fingerprint);
    struct vm_iam_user* existing = vm_iam_state_find_user_by_username(iam->state, username);
    // Pairing again with the same name and fingerprint succeeds and changes nothing. A name held
    // by someone else, or a fingerprint that already has another user, is a conflict.
    if (existing != NULL) {
        return existing == owner ? VM_IAM_ERROR_OK : VM_IAM_ERROR_CONFLICT;
    }
    if (owner != NULL) {
        return VM_IAM_ERROR_CONFLICT;
    }
    // With maxUsers 5, the fifth user is still accepted (4 >= 5 is false) and the sixth is
    // refused.
    if (vm_iam_state_user_count(iam->state) >= iam->maxUsers || iam->state->openPairingRole == NULL) {
        return VM_IAM_ERROR_FAILED;
    }
    char* sct = NULL;
    if (velto_device_create_server_connect_token(iam->device, &sct) != VELTO_DEVICE_OK || sct == NULL ||
        strlen(sct) > iam->maxSctLength) {
        velto_device_string_free(sct);
        return VM_IAM_ERROR_FAILED;
    }
    struct vm_iam_user* user = vm_iam_state_create_user(username);
    // The chain stops at the first step that fails. The user is not in the state yet, so freeing
    // it below undoes everything done so far.
    bool ok = user != NULL && vm_iam_state_user_set_role(user, iam->state->openPairingRole) &&
              vm_iam_user_add_fingerprint(user, fingerprint, fingerprintName) && vm_iam_state_user_set_sct(user, sct);
    velto_device_string_free(sct);
    if (!ok || !vm_iam_add_user_to_state(iam, user)) {
        vm_iam_user_free(user);
        return VM_IAM_ERROR_FAILED;
    }
    return VM_IAM_ERROR_OK;
}

enum vm_iam_error vm_iam_bind_initial_user_fingerprint(struct vm_iam* iam, struct vm_iam_user* user,
                                                       VeltoDeviceConnectionRef ref, const char* fingerprintName)
{
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    if (fingerprint == NULL) {
        return VM_IAM_ERROR_FAILED;
    }
    enum vm_iam_error result = VM_IAM_ERROR_OK;
    // A fingerprint that already belongs to any user is a conflict, even when that user is the one
    // being bound.
    if (vm_iam_find_user_by_fingerprint(iam, fingerprint) != NULL) {
        result = VM_IAM_ERROR_CONFLICT;
    } else if (!vm_iam_user_add_fingerprint(user, fingerprint, fingerprintName)) {
        result = VM_IAM_ERROR_FAILED;
    }
    vm_iam_free(fingerprint);
    return result;
}

bool vm_iam_pairing_password_open_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    // Requires a stored password as well as the switch, because the password handler has nothing
    // to offer an empty username without one.
    return vm_iam_check_access(iam, ref, "IAM:PairingPasswordOpen", NULL) && iam->state->passwordOpenPairing &&
           iam->state->passwordOpenPassword != NULL && iam->state->openPairingRole != NULL;
}

bool vm_iam_pairing_local_open_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    return velto_device_connection_is_local(iam->device, ref) && iam->state->localOpenPairing &&
           vm_iam_check_access(iam, ref, "IAM:PairingLocalOpen", NULL) && iam->state->openPairingRole != NULL;
}

bool vm_iam_pairing_password_invite_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    return vm_iam_check_access(iam, ref, "IAM:PairingPasswordInvite", NULL) && iam->state->passwordInvitePairing;
}

bool vm_iam_pairing_local_initial_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    if (!velto_device_connection_is_local(iam->device, ref) ||
        !vm_iam_check_access(iam, ref, "IAM:PairingLocalInitial", NULL) || !iam->state->localInitialPairing) {
        return false;
    }
    // The initial user can be claimed once: the mode closes as soon as that user counts as paired.
    struct vm_iam_user* initial = vm_iam_state_find_user_by_username(iam->state, iam->state->initialPairingUsername);
    if (initial == NULL || vm_iam_user_is_paired(initial)) {
        return false;
    }
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    // An unreadable fingerprint counts as unowned here, but binding it later fails in
    // vm_iam_bind_initial_user_fingerprint.
    bool ownedByUser = fingerprint != NULL && vm_iam_find_user_by_fingerprint(iam, fingerprint) != NULL;
    vm_iam_free(fingerprint);
    return !ownedByUser;
}
