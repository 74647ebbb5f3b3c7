// GET iam/pairing and the four pairing requests.
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>

#include <string.h>

namespace {

struct pairing_info {
    struct vm_iam* iam;
    VeltoDeviceConnectionRef ref;
    bool modes[4];
};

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
    for (const auto& item : optional) {
        if (item.value != NULL) {
            vm_iam_cbor_write_text(w, item.key);
            vm_iam_cbor_write_text(w, item.value);
        }
    }
    vm_iam_cbor_write_end(w);
}

void answer_pair_result(VeltoDeviceCoapRequest* request, enum vm_iam_error result)
{
    switch (result) {
        case VM_IAM_ERROR_OK: vm_iam_coap_answer(request, 201); break;
        case VM_IAM_ERROR_CONFLICT: vm_iam_coap_error(request, 409, "Conflict"); break;
        case VM_IAM_ERROR_INVALID_USERNAME: vm_iam_coap_error(request, 400, "Invalid username"); break;
        default: vm_iam_coap_error(request, 500, "Server error"); break;
    }
}

// The fingerprint name of a decoded request into *name; anything unreadable
// is no name, but a name with a NUL byte in it is refused (false).
bool read_fingerprint_name(const struct vm_iam_cbor_value* value, char** name)
{
    *name = NULL;
    return vm_iam_cbor_decode_kv_text(value, "FingerprintName", name) != VM_IAM_CBOR_EMBEDDED_NUL;
}

const char* const TEXT_INVALID_NAME = "Invalid FingerprintName";

// True when the connection proved the open-pairing password: a password
// authentication without a username, which only that password answers.
bool authenticated_with_open_pairing_password(struct vm_iam* iam, VeltoDeviceConnectionRef ref)
{
    if (!velto_device_connection_is_password_authenticated(iam->device, ref)) {
        return false;
    }
    char* username = NULL;
    VeltoDeviceError ec = velto_device_connection_get_password_authentication_username(iam->device, ref, &username);
    velto_device_string_free(username);
    return ec == VELTO_DEVICE_INVALID_STATE;
}

// Shared tail of the two open pairings: the username of the request, then
// the new user.
void pair_from_request(struct vm_iam* iam, VeltoDeviceCoapRequest* request, const struct vm_iam_cbor_value* value,
                       const char* fingerprint, const char* invalidUsernameText)
{
    char* username = NULL;
    enum vm_iam_cbor_text_result r = vm_iam_cbor_decode_kv_text(value, "Username", &username);
    if (r == VM_IAM_CBOR_NULL) {
        vm_iam_coap_error(request, 400, "Username missing");
        return;
    }
    if (r != VM_IAM_CBOR_TEXT) {
        vm_iam_coap_error(request, 400, invalidUsernameText);
        return;
    }
    char* name = NULL;
    if (!read_fingerprint_name(value, &name)) {
        vm_iam_coap_error(request, 400, TEXT_INVALID_NAME);
    } else {
        answer_pair_result(request, vm_iam_pair_new_user(iam, username, fingerprint, name));
    }
    vm_iam_free(name);
    vm_iam_free(username);
}

} // namespace

void vm_iam_get_pairing_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    if (!vm_iam_check_access(iam, ref, "IAM:GetPairing", NULL)) {
        vm_iam_coap_error(request, 403, "Access Denied");
        return;
    }
    pairing_info info{iam, ref, {}};
    info.modes[0] = vm_iam_pairing_password_open_allowed(iam, ref);
    info.modes[1] = vm_iam_pairing_local_open_allowed(iam, ref);
    info.modes[2] = vm_iam_pairing_password_invite_allowed(iam, ref);
    info.modes[3] = vm_iam_pairing_local_initial_allowed(iam, ref);
    vm_iam_coap_answer_cbor(request, 205, &encode_pairing_info, &info);
}

void vm_iam_pairing_password_open_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    if (!iam->state->passwordOpenPairing) {
        vm_iam_coap_error(request, 404, "Not Found");
        return;
    }
    if (!vm_iam_pairing_password_open_allowed(iam, ref)) {
        vm_iam_coap_error(request, 403, "Access Denied");
        return;
    }
    if (!authenticated_with_open_pairing_password(iam, ref)) {
        vm_iam_coap_error(request, 401, "Access Denied");
        return;
    }
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    if (fingerprint == NULL) {
        vm_iam_coap_error(request, 500, "Server error");
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    char* password = NULL;
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
    } else if (vm_iam_cbor_decode_kv_text(&value, "Password", &password) != VM_IAM_CBOR_FAILED) {
        vm_iam_coap_error(request, 400, "5.1 clients are not supported for password pairing");
    } else {
        pair_from_request(iam, request, &value, fingerprint, "Username missing or invalid");
    }
    vm_iam_free(password);
    vm_iam_free(fingerprint);
}

void vm_iam_pairing_local_open_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    if (!iam->state->localOpenPairing) {
        vm_iam_coap_error(request, 404, "Not Found");
        return;
    }
    if (!vm_iam_check_access(iam, ref, "IAM:PairingLocalOpen", NULL) ||
        !velto_device_connection_is_local(iam->device, ref)) {
        vm_iam_coap_error(request, 403, "Access Denied");
        return;
    }
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    if (fingerprint == NULL) {
        vm_iam_coap_error(request, 500, "Server error");
        return;
    }
    struct vm_iam_cbor_value value;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded != VM_IAM_CBOR_OK) {
        vm_iam_coap_send_error(request, decoded);
    } else {
        pair_from_request(iam, request, &value, fingerprint, "Invalid CBOR data for Username");
    }
    vm_iam_free(fingerprint);
}

void vm_iam_pairing_password_invite_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    if (!iam->state->passwordInvitePairing) {
        vm_iam_coap_error(request, 404, "Not Found");
        return;
    }
    if (!vm_iam_check_access(iam, ref, "IAM:PairingPasswordInvite", NULL)) {
        vm_iam_coap_error(request, 403, "Access Denied");
        return;
    }
    if (!velto_device_connection_is_password_authenticated(iam->device, ref)) {
        vm_iam_coap_error(request, 401, "Access Denied");
        return;
    }
    char* username = NULL;
    struct vm_iam_user* user = NULL;
    VeltoDeviceError ec = velto_device_connection_get_password_authentication_username(iam->device, ref, &username);
    if (ec == VELTO_DEVICE_OK) {
        user = vm_iam_state_find_user_by_username(iam->state, username);
    }
    velto_device_string_free(username);
    // Without a username the connection proved the open-pairing password,
    // which is nobody's invitation: it is not authenticated as a user.
    if (ec == VELTO_DEVICE_INVALID_STATE) {
        vm_iam_coap_error(request, 401, "Access Denied");
        return;
    }
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    if (user == NULL || fingerprint == NULL) {
        vm_iam_free(fingerprint);
        vm_iam_coap_error(request, 500, "Server error");
        return;
    }
    struct vm_iam_user* owner = vm_iam_find_user_by_fingerprint(iam, fingerprint);
    if (owner != NULL) {
        vm_iam_free(fingerprint);
        vm_iam_coap_answer(request, owner == user ? 201 : 409);
        return;
    }
    struct vm_iam_cbor_value value;
    char* name = NULL;
    if (vm_iam_cbor_decode_request(request, &value) == VM_IAM_CBOR_OK && !read_fingerprint_name(&value, &name)) {
        vm_iam_coap_error(request, 400, TEXT_INVALID_NAME);
    } else if (!vm_iam_user_add_fingerprint(user, fingerprint, name)) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    } else {
        // An invitation password serves one pairing.
        vm_iam_state_user_set_password(user, NULL);
        vm_iam_coap_answer_changed(iam, request, 201);
    }
    vm_iam_free(name);
    vm_iam_free(fingerprint);
}

void vm_iam_pairing_local_initial_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    if (!iam->state->localInitialPairing) {
        vm_iam_coap_error(request, 404, "Not Found");
        return;
    }
    if (!vm_iam_check_access(iam, ref, "IAM:PairingLocalInitial", NULL) ||
        !velto_device_connection_is_local(iam->device, ref)) {
        vm_iam_coap_error(request, 403, "Access Denied");
        return;
    }
    struct vm_iam_user* user = vm_iam_state_find_user_by_username(iam->state, iam->state->initialPairingUsername);
    if (user == NULL) {
        vm_iam_coap_error(request, 404, "Not available");
        return;
    }
    if (vm_iam_user_is_paired(user)) {
        vm_iam_coap_error(request, 409, "Already paired");
        return;
    }
    struct vm_iam_cbor_value value;
    char* name = NULL;
    int decoded = vm_iam_cbor_decode_request(request, &value);
    if (decoded == VM_IAM_CBOR_MISSING_PAYLOAD || decoded == VM_IAM_CBOR_PARSE_ERROR) {
        vm_iam_coap_send_error(request, decoded);
        return;
    }
    enum vm_iam_cbor_text_result r =
        decoded == VM_IAM_CBOR_OK ? vm_iam_cbor_decode_kv_text(&value, "FingerprintName", &name) : VM_IAM_CBOR_NULL;
    if (r == VM_IAM_CBOR_FAILED || r == VM_IAM_CBOR_EMBEDDED_NUL) {
        vm_iam_coap_error(request, 400, r == VM_IAM_CBOR_FAILED ? "Missing FingerprintName" : TEXT_INVALID_NAME);
        return;
    }
    enum vm_iam_error result = vm_iam_bind_initial_user_fingerprint(iam, user, ref, name);
    vm_iam_free(name);
    if (result == VM_IAM_ERROR_OK) {
        vm_iam_coap_answer_changed(iam, request, 201);
    } else if (result == VM_IAM_ERROR_CONFLICT) {
        vm_iam_coap_error(request, 409, "Fingerprint in use");
    } else {
        vm_iam_coap_error(request, 500, "Server error");
    }
}
