/*
 * Yes-or-no checks on one IAM request, working on a shared call record. Values the checks need are
 * read at first use and kept in the record, so later checks see the same result without decoding
 * again. vm_iam_coap_user_given should come before the checks that use the username, since those
 * do not test it for NULL.
 */
#include "vm_iam_coap_checks.h"

#include <modules/iam/vm_iam_internal.h>

enum vm_iam_cbor_text_result vm_iam_coap_call_text(struct vm_iam_coap_call* call)
{
    // The flag is set whatever the outcome, so a failure is remembered too, and a second decode
    // cannot overwrite the pointer to the first copy.
    if (!call->textRead) {
        call->textRead = true;
        const char* member = call->handler->resource->member;
        call->textResult = member != NULL ? vm_iam_cbor_decode_kv_text(&call->body, member, &call->text)
                                          : vm_iam_cbor_decode_text(&call->body, &call->text);
    }
    return call->textResult;
}

enum vm_iam_cbor_text_result vm_iam_coap_call_fingerprint_name(struct vm_iam_coap_call* call)
{
    if (!call->nameRead) {
        call->nameRead = true;
        // An undecoded body counts as having no name, so vm_iam_coap_name_has_no_nul lets it pass.
        call->nameResult = call->decoded == VM_IAM_CBOR_OK
                               ? vm_iam_cbor_decode_kv_text(&call->body, "FingerprintName", &call->name)
                               : VM_IAM_CBOR_NULL;
    }
    return call->nameResult;
}

const char* vm_iam_coap_call_client_fingerprint(struct vm_iam_coap_call* call)
{
    if (!call->clientFingerprintRead) {
        call->clientFingerprintRead = true;
        // Guarded by a flag instead of the pointer, so a NULL answer is kept as well.
        call->clientFingerprint = vm_iam_connection_fingerprint(call->iam, call->ref);
    }
    return call->clientFingerprint;
}

bool vm_iam_coap_user_access(struct vm_iam_coap_call* call, const char* roleId)
{
    struct vu_string_map attributes;
    vu_string_map_init(&attributes, vm_iam_get_allocator());
    vu_string_map_insert(&attributes, "IAM:Username", call->username);
    // Without a role the attribute is left out entirely, not set to an empty text.
    if (roleId != NULL) {
        vu_string_map_insert(&attributes, "IAM:RoleId", roleId);
    }
    bool allowed = vm_iam_check_access(call->iam, call->ref, call->handler->resource->action, &attributes);
    vu_string_map_deinit(&attributes);
    return allowed;
}

bool vm_iam_coap_user_given(struct vm_iam_coap_call* call)
{
    return call->username != NULL;
}

bool vm_iam_coap_decoded(struct vm_iam_coap_call* call)
{
    if (call->decoded == VM_IAM_CBOR_OK) {
        return true;
    }
    // The answer is sent here, so a false result needs no further one.
    vm_iam_coap_send_error(call->request, call->decoded);
    return false;
}

bool vm_iam_coap_allowed(struct vm_iam_coap_call* call)
{
    return vm_iam_check_access(call->iam, call->ref, call->handler->resource->action, NULL);
}

bool vm_iam_coap_allowed_on_user(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_user_access(call, NULL);
}

bool vm_iam_coap_user_exists(struct vm_iam_coap_call* call)
{
    // Kept in the call for later steps; NULL when no user has that name.
    call->user = vm_iam_state_find_user_by_username(call->iam->state, call->username);
    return call->user != NULL;
}

bool vm_iam_coap_text_given(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_call_text(call) == VM_IAM_CBOR_TEXT;
}

bool vm_iam_coap_text_or_null(struct vm_iam_coap_call* call)
{
    enum vm_iam_cbor_text_result r = vm_iam_coap_call_text(call);
    return r == VM_IAM_CBOR_TEXT || r == VM_IAM_CBOR_NULL;
}

bool vm_iam_coap_text_not_null(struct vm_iam_coap_call* call)
{
    // Only null is turned down: a failed decode or an embedded NUL passes, so this alone does not
    // mean call->text is set.
    return vm_iam_coap_call_text(call) != VM_IAM_CBOR_NULL;
}

bool vm_iam_coap_name_has_no_nul(struct vm_iam_coap_call* call)
{
    return vm_iam_coap_call_fingerprint_name(call) != VM_IAM_CBOR_EMBEDDED_NUL;
}
