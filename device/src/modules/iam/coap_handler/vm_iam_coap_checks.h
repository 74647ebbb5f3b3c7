#pragma once
// The checks several resources share, and the readers of what a request
// carries. A check only tests; the row that lists it says which refusal its
// failure gives.

#include "vm_iam_coap_handler.h"

// Readers, on first use; the call owns what they read.
// The request's text: the row's member of the body map, or the body itself.
enum vm_iam_cbor_text_result vm_iam_coap_call_text(struct vm_iam_coap_call* call);
// The "FingerprintName" member; a body that did not decode has no name.
enum vm_iam_cbor_text_result vm_iam_coap_call_fingerprint_name(struct vm_iam_coap_call* call);
// The connection's client fingerprint; NULL when unreadable.
const char* vm_iam_coap_call_client_fingerprint(struct vm_iam_coap_call* call);

// The row's action for the connection, on the user of the path, with the
// role id as well when one is given.
bool vm_iam_coap_user_access(struct vm_iam_coap_call* call, const char* roleId);

bool vm_iam_coap_user_given(struct vm_iam_coap_call* call);
// The body decoded; its refusal is the 4.00 answer of the decoding result.
bool vm_iam_coap_decoded(struct vm_iam_coap_call* call);
bool vm_iam_coap_allowed(struct vm_iam_coap_call* call);  // the row's action, without attributes
bool vm_iam_coap_allowed_on_user(struct vm_iam_coap_call* call);
bool vm_iam_coap_user_exists(struct vm_iam_coap_call* call);  // and keeps it as call->user
bool vm_iam_coap_text_given(struct vm_iam_coap_call* call);  // a text, not null
bool vm_iam_coap_text_or_null(struct vm_iam_coap_call* call);
bool vm_iam_coap_text_not_null(struct vm_iam_coap_call* call);
bool vm_iam_coap_name_has_no_nul(struct vm_iam_coap_call* call);
