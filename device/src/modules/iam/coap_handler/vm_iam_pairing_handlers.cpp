// GET iam/pairing and the four pairing requests.
#include "vm_iam_coap_checks.h"
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

namespace {

// Context that answer_pairing_info passes to encode_pairing_info through a void pointer. It lives
// on the stack of answer_pairing_info, so it is valid only until that function returns and must
// not be kept by an encoder.
struct pairing_info {
    struct vm_iam* iam;
    VeltoDeviceConnectionRef ref;
    // Shares its index with names in encode_pairing_info: 0 is password open, 1 local open, 2
    // password invite, 3 local initial. Reordering one side alone would announce the wrong mode to
    // the client.
    bool modes[4];
};

// Writes a single map. Modes holds the names of the modes whose flag is set, so the flags true,
// false, true, false give an array of PasswordOpen and PasswordInvite. With no flag set the array
// is still written, but empty.
void encode_pairing_info(struct vm_iam_cbor_writer* w, void* context)
{
    pairing_info* info = (pairing_info*)context;
    VeltoDevice* device = info->iam->device;
    static const char* const names[4] = {"PasswordOpen", "LocalOpen", "PasswordInvite", "LocalInitial"};
    vm_iam_cbor_write_map(w);
    vm_iam_cbor_write_text(w, "Modes");
    vm_iam_cbor_write_array(w);
    for (int i = 0; i < 4; i++) {
        if (info->modes[i]) {
            vm_iam_cbor_write_text(w, names[i]);
        }
    }
    vm_iam_cbor_write_end(w);
    vm_iam_cbor_write_text(w, "VeltoVersion");
    vm_iam_cbor_write_text(w, velto_device_version());
    const struct {
        const char* key;
        const char* value;
    } optional[] = {
        {"AppVersion", velto_device_get_app_version(device)},
        {"AppName", velto_device_get_app_name(device)},
        {"ProductId", velto_device_get_product_id(device)},
        {"DeviceId", velto_device_get_device_id(device)},
        {"FriendlyName", info->iam->state->friendlyName},
    };
    // An unset value is dropped together with its key, since a key written alone would take the
    // next key as its value and shift the rest of the map.
    for (const auto& item : optional) {
        if (item.value != NULL) {
            vm_iam_cbor_write_text(w, item.key);
            vm_iam_cbor_write_text(w, item.value);
        }
    }
    vm_iam_cbor_write_end(w);
}

bool password_open_pairing_on(struct vm_iam_coap_call* call)
{
    return call->iam->state->passwordOpenPairing;
}

bool password_invite_pairing_on(struct vm_iam_coap_call* call)
{
    return call->iam->state->passwordInvitePairing;
}

bool local_open_pairing_on(struct vm_iam_coap_call* call)
{
    return call->iam->state->localOpenPairing;
}

bool local_initial_pairing_on(struct vm_iam_coap_call* call)
{
    return call->iam->state->localInitialPairing;
}

// Asks the same function that fills modes[0] for GET iam/pairing, so the 403 here and the
// announced PasswordOpen mode follow one rule.
bool password_open_available(struct vm_iam_coap_call* call)
{
    return vm_iam_pairing_password_open_allowed(call->iam, call->ref);
}

// The access check runs first and the local test only when it passes. Both failures share one 403,
// so the reply does not tell which of the two was missing.
bool allowed_and_local(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_allowed(call) && velto_device_connection_is_local(call->iam->device, call->ref);
}

bool password_authenticated(struct vm_iam_coap_call* call)
{
    return velto_device_connection_is_password_authenticated(call->iam->device, call->ref);
}

// The connection proved the open-pairing password: a password
// authentication without a username, which only that password answers.
bool proved_open_pairing_password(struct vm_iam_coap_call* call)
{
    // Without this test a connection with no password authentication at all could not be told
    // apart here from one that used the password without a username.
    if (!password_authenticated(call)) {
        return false;
    }
    // Starts as NULL because the call below may fail without setting it, and it is freed on both
    // outcomes.
    char* username = NULL;
    VeltoDeviceError ec =
        velto_device_connection_get_password_authentication_username(call->iam->device, call->ref, &username);
    velto_device_string_free(username);
    // Only the result code matters. A connection that authenticated with a username gets
    // VELTO_DEVICE_OK, so this is false and the request ends with 401.
    return ec == VELTO_DEVICE_INVALID_STATE;
}

// Without a username the connection proved the open-pairing password,
// which is nobody's invitation: it is not authenticated as a user. The
// invited user, when there is one, is kept as call->user.
bool authenticated_as_a_username(struct vm_iam_coap_call* call)
{
    char* username = NULL;
    VeltoDeviceError ec =
        velto_device_connection_get_password_authentication_username(call->iam->device, call->ref, &username);
    // Any other failure than the invalid state leaves call->user alone and still returns true, so
    // that the next row, which needs a user, can answer 500 rather than 401. A username that no
    // longer belongs to a user ends the same way, with call->user NULL.
    if (ec == VELTO_DEVICE_OK) {
        call->user = vm_iam_state_find_user_by_username(call->iam->state, username);
    }
    velto_device_string_free(username);
    return ec != VELTO_DEVICE_INVALID_STATE;
}

// Must stand before whatever reads call->clientFingerprint, such as client_fingerprint_unowned and
// the answers that bind it. A missing fingerprint is answered as a server error, not as a mistake
// of the client.
bool client_fingerprint_known(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_call_client_fingerprint(call) != NULL;
}

// Relies on authenticated_as_a_username having looked up call->user in the row before. From here
// on the invitation rows and answer_invited_user use both values without testing them again.
bool invited_user_and_client_fingerprint_known(struct vm_iam_coap_call* call)
{
    return client_fingerprint_known(call) && call->user != NULL;
}

// A client fingerprint that already belongs to a user ends the pairing:
// 2.01 when it is the invited user's (the same client pairs again), else
// 4.09; neither carries a payload.
bool client_fingerprint_unowned(struct vm_iam_coap_call* call)
{
    struct vm_iam_user* owner = vm_iam_find_user_by_fingerprint(call->iam, call->clientFingerprint);
    if (owner == NULL) {
        return true;
    }
    // This check sends its own answer, which is why its row has status 0 and no message. A client
    // that pairs again gets 201 without reaching answer_invited_user, so nothing is added and the
    // user's password stays as it is.
    vm_iam_coap_answer(call->request, owner == call->user ? 201 : 409);
    return false;
}

// A 5.1 client sends its password in the request; such clients are not
// served.
bool no_password_member(struct vm_iam_coap_call* call)
{
    char* password = NULL;
    enum vm_iam_cbor_text_result r = vm_iam_cbor_decode_kv_text(&call->body, "Password", &password);
    vm_iam_free(password);
    // Only a failed decode counts as having no Password member. Any other result means the member
    // is there, whatever it holds, so the text itself is freed unread.
    return r == VM_IAM_CBOR_FAILED;
}

// Finds the user by the username configured in the state and keeps it for initial_user_unpaired
// and answer_initial_user, which use call->user without a NULL test.
bool initial_user_exists(struct vm_iam_coap_call* call)
{
    struct vm_iam_state* state = call->iam->state;
    call->user = vm_iam_state_find_user_by_username(state, state->initialPairingUsername);
    return call->user != NULL;
}

// Makes local-initial pairing a one-time step: once the initial user is paired, later requests get
// 409.
bool initial_user_unpaired(struct vm_iam_coap_call* call)
{
    return !vm_iam_user_is_paired(call->user);
}

// A request without Content-Format 60 binds a fingerprint without name.
bool decoded_or_without_content_format(struct vm_iam_coap_call* call)
{
    // The order matters: vm_iam_coap_decoded would turn down the missing Content-Format, so that
    // case is let through before it is asked.
    return call->decoded == VM_IAM_CBOR_INVALID_CONTENT_FORMAT || vm_iam_coap_decoded(call);
}

bool name_readable(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_call_fingerprint_name(call) != VM_IAM_CBOR_FAILED;
}

// Without memory for the map the request goes unanswered.
void answer_pairing_info(struct vm_iam_coap_call* call)
{
    struct vm_iam* iam = call->iam;
    VeltoDeviceConnectionRef ref = call->ref;
    pairing_info info{iam, ref, {}};
    // The indexes must match names in encode_pairing_info. Each flag is worked out for this
    // connection, so two clients may see different modes from the same state.
    info.modes[0] = vm_iam_pairing_password_open_allowed(iam, ref);
    info.modes[1] = vm_iam_pairing_local_open_allowed(iam, ref);
    info.modes[2] = vm_iam_pairing_password_invite_allowed(iam, ref);
    info.modes[3] = vm_iam_pairing_local_initial_allowed(iam, ref);
    vm_iam_coap_answer_cbor(call->request, 205, &encode_pairing_info, &info);
}

// The two open pairings: a new user with the request's username.
void answer_new_user(struct vm_iam_coap_call* call)
{
    VeltoDeviceCoapRequest* request = call->request;
    // Creating the user and binding the fingerprint is left to vm_iam_pair_new_user, and this only
    // maps its result. Results without a case of their own, such as one added to the enum later,
    // become 500.
    switch (vm_iam_pair_new_user(call->iam, call->text, call->clientFingerprint, call->name)) {
        case VM_IAM_ERROR_OK: vm_iam_coap_answer(request, 201); break;
        case VM_IAM_ERROR_CONFLICT: vm_iam_coap_error(request, 409, "Conflict"); break;
        case VM_IAM_ERROR_INVALID_USERNAME: vm_iam_coap_error(request, 400, "Invalid username"); break;
        default: vm_iam_coap_error(request, 500, "Server error"); break;
    }
}

void answer_invited_user(struct vm_iam_coap_call* call)
{
    // The fingerprint is added before the password is cleared. If adding fails, the invitation
    // password is still set and the client can try again.
    if (!vm_iam_user_add_fingerprint(call->user, call->clientFingerprint, call->name)) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
        return;
    }
    // An invitation password serves one pairing.
    vm_iam_state_user_set_password(call->user, NULL);
    vm_iam_coap_answer_changed(call->iam, call->request, 201);
}

void answer_initial_user(struct vm_iam_coap_call* call)
{
    // Takes the connection and not call->clientFingerprint, which is why this resource has no row
    // that checks for a known client fingerprint.
    enum vm_iam_error result = vm_iam_bind_initial_user_fingerprint(call->iam, call->user, call->ref, call->name);
    if (result == VM_IAM_ERROR_OK) {
        vm_iam_coap_answer_changed(call->iam, call->request, 201);
    } else if (result == VM_IAM_ERROR_CONFLICT) {
        vm_iam_coap_error(call->request, 409, "Fingerprint in use");
    } else {
        vm_iam_coap_error(call->request, 500, "Server error");
    }
}

} // namespace

// Each row of checks pairs a test with the answer sent when it returns false, and answer runs
// after all rows have passed. Only access is needed here, as the modes themselves are judged per
// connection in the answer.
const struct vm_iam_coap_resource vm_iam_get_pairing_resource = {
    .method = VELTO_DEVICE_COAP_GET,
    .path = {"iam", "pairing"},
    .action = "IAM:GetPairing",
    .checks = {{&vm_iam_coap_allowed, 403, "Access Denied"}},
    .answer = &answer_pairing_info,
};

// The rows build on each other. The mode switch comes first, so a switched-off mode is 404 for
// everyone. The body must be decoded before no_password_member and the username rows look into it,
// and answer_new_user takes the text, fingerprint and name without testing them.
const struct vm_iam_coap_resource vm_iam_pairing_password_open_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "pairing", "password-open"},
    .action = "IAM:PairingPasswordOpen",
    .reads = VM_IAM_READS_BODY,
    .member = "Username",
    .checks = {{&password_open_pairing_on, 404, "Not Found"},
               {&password_open_available, 403, "Access Denied"},
               {&proved_open_pairing_password, 401, "Access Denied"},
               {&client_fingerprint_known, 500, "Server error"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&no_password_member, 400, "5.1 clients are not supported for password pairing"},
               {&vm_iam_coap_text_not_null, 400, "Username missing"},
               {&vm_iam_coap_text_given, 400, "Username missing or invalid"},
               {&vm_iam_coap_name_has_no_nul, 400, "Invalid FingerprintName"}},
    .answer = &answer_new_user,
};

// Order is essential: password_authenticated comes before the username lookup, which sets the user
// that the following rows need. No row demands a decoded body, since the only thing read from it
// is the optional fingerprint name.
const struct vm_iam_coap_resource vm_iam_pairing_password_invite_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "pairing", "password-invite"},
    .action = "IAM:PairingPasswordInvite",
    .reads = VM_IAM_READS_BODY,
    .checks = {{&password_invite_pairing_on, 404, "Not Found"},
               {&vm_iam_coap_allowed, 403, "Access Denied"},
               {&password_authenticated, 401, "Access Denied"},
               {&authenticated_as_a_username, 401, "Access Denied"},
               {&invited_user_and_client_fingerprint_known, 500, "Server error"},
               {&client_fingerprint_unowned, 0, NULL},
               {&vm_iam_coap_name_has_no_nul, 400, "Invalid FingerprintName"}},
    .answer = &answer_invited_user,
};

// Differs from password-open in what it asks of the connection: it has to be local and needs no
// password. Both share answer_new_user and so give the same 201, 400 and 409 results for the
// username.
const struct vm_iam_coap_resource vm_iam_pairing_local_open_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "pairing", "local-open"},
    .action = "IAM:PairingLocalOpen",
    .reads = VM_IAM_READS_BODY,
    .member = "Username",
    .checks = {{&local_open_pairing_on, 404, "Not Found"},
               {&allowed_and_local, 403, "Access Denied"},
               {&client_fingerprint_known, 500, "Server error"},
               {&vm_iam_coap_decoded, 0, NULL},
               {&vm_iam_coap_text_not_null, 400, "Username missing"},
               {&vm_iam_coap_text_given, 400, "Invalid CBOR data for Username"},
               {&vm_iam_coap_name_has_no_nul, 400, "Invalid FingerprintName"}},
    .answer = &answer_new_user,
};

// The initial user has to be found before its pairing state can be tested. The first 404 says the
// mode is off, the second that the configured user does not exist, and only the message differs.
const struct vm_iam_coap_resource vm_iam_pairing_local_initial_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "pairing", "local-initial"},
    .action = "IAM:PairingLocalInitial",
    .reads = VM_IAM_READS_BODY,
    .checks = {{&local_initial_pairing_on, 404, "Not Found"},
               {&allowed_and_local, 403, "Access Denied"},
               {&initial_user_exists, 404, "Not available"},
               {&initial_user_unpaired, 409, "Already paired"},
               {&decoded_or_without_content_format, 0, NULL},
               {&name_readable, 400, "Missing FingerprintName"},
               {&vm_iam_coap_name_has_no_nul, 400, "Invalid FingerprintName"}},
    .answer = &answer_initial_user,
};
