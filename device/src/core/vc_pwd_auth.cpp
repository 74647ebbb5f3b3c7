/*
 * Lets a client prove over CoAP, in two steps, that it knows a user's password, using SPAKE2. Step
 * 1 parses the user name and T and passes them to the registered handler, which looks up the
 * password and ends the request through vc_pwd_auth_complete; that stores a key on the connection
 * and answers with S. Step 2 checks the client's confirmation against that key and marks the
 * connection as authenticated, so it needs a completed step 1 on the same connection. Both steps
 * draw on one budget of attempts that all connections share and a timer refills.
 */
#include "vc_pwd_auth.h"

#include "vc_coap_server.h"
#include "vc_coap_server_connection.h"
#include "vc_coap_status.h"
#include "vc_connection.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_cbor.h>
#include <util/vu_string.h>

#include <string.h>

static const char* LOG_MODULE = "pwd_auth";

// Deep enough for any sensible step-1 map; deeper bodies are refused.
static const uint8_t CBOR_DEPTH_LIMIT = 8;

// Logs the refusals counted since the last report, at most once a second.
static void report_refusals(struct vc_pwd_auth* module)
{
    uint32_t now = vp_timestamp_now_ms(&module->pl->timestamp);
    // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512. The reported flag is needed because lastReportAt means nothing
    // before the first report.
    if (module->refusedUnreported == 0 ||
        (module->reported && (uint32_t)(now - module->lastReportAt) < VC_PWD_AUTH_REFUSAL_REPORT_MS)) {
        return;
    }
    VP_LOG_WARN(LOG_MODULE,
                "Password authentication attempts are being refused: %llu since the last report; the device "
                "allows %d attempts, and one more a second, across all connections",
                (unsigned long long)module->refusedUnreported, VC_PWD_AUTH_MAX_ATTEMPTS);
    module->refusedUnreported = 0;
    module->reported = true;
    module->lastReportAt = now;
}

// The first refusal after a quiet time is logged at once. Those that follow within the report
// interval are only counted, and a later refusal or refill logs their sum.
void vc_pwd_auth_count_refusal(struct vc_pwd_auth* module)
{
    module->refusedUnreported++;
    report_refusals(module);
}

static void refill(void* userData)
{
    struct vc_pwd_auth* module = (struct vc_pwd_auth*)userData;
    // Refusals at the end of a burst are reported here, the next second.
    report_refusals(module);
    if (module->attempts < VC_PWD_AUTH_MAX_ATTEMPTS) {
        module->attempts++;
    }
    // The timer re-arms itself only while the budget is short. From two below the maximum it runs
    // twice and then rests until vc_pwd_auth_take_attempt starts it again.
    if (module->attempts < VC_PWD_AUTH_MAX_ATTEMPTS) {
        vp_event_queue_post_timed(&module->pl->eq, module->refillEvent, VC_PWD_AUTH_REFILL_MS);
    }
}

bool vc_pwd_auth_take_attempt(struct vc_pwd_auth* module)
{
    if (module->attempts == 0) {
        return false;
    }
    // Only a full budget has no refill pending. This is tested before the decrement, after which
    // the count would no longer tell whether the timer was at rest.
    if (module->attempts == VC_PWD_AUTH_MAX_ATTEMPTS) {
        vp_event_queue_post_timed(&module->pl->eq, module->refillEvent, VC_PWD_AUTH_REFILL_MS);
    }
    module->attempts--;
    return true;
}

vc_error vc_pwd_auth_init(struct vc_pwd_auth* module, struct vp_platform* pl)
{
    memset(module, 0, sizeof(*module));
    module->pl = pl;
    module->attempts = VC_PWD_AUTH_MAX_ATTEMPTS;
    vc_error ec = vp_event_queue_create_event(&pl->eq, &refill, module, &module->refillEvent);
    if (ec != VC_EC_OK) {
        // With initialised still 0, a later vc_pwd_auth_deinit does nothing.
        module->refillEvent = nullptr;
        return ec;
    }
    module->initialised = 1;
    return VC_EC_OK;
}

void vc_pwd_auth_deinit(struct vc_pwd_auth* module)
{
    if (!module->initialised) {
        return;
    }
    vp_event_queue_destroy_event(&module->pl->eq, module->refillEvent);
    module->refillEvent = nullptr;
    module->initialised = 0;
}

vc_error vc_pwd_auth_set_handler(struct vc_pwd_auth* module, vc_pwd_auth_handler handler, void* userData)
{
    // One handler at a time: a second one is refused, not swapped in, until
    // vc_pwd_auth_clear_handler has run.
    if (module->handler != nullptr) {
        return VC_EC_IN_USE;
    }
    module->handler = handler;
    module->handlerUserData = userData;
    return VC_EC_OK;
}

void vc_pwd_auth_clear_handler(struct vc_pwd_auth* module)
{
    // Later step-1 and step-2 requests are answered with 4.04. Requests already handed out can
    // still be completed, as vc_pwd_auth_complete works from the request and not from the module.
    module->handler = nullptr;
    module->handlerUserData = nullptr;
}

// Answers and releases the CoAP request. Error answers carry no payload.
static void answer(struct vc_coap_server_request* request, uint16_t code, const uint8_t* payload, size_t length)
{
    // The code is given as its decimal digits, 429 for 4.29. Whatever the outcome, the CoAP
    // request is released at the end, so a caller must not touch it afterwards.
    if (payload != nullptr) {
        vc_coap_server_response_set_code_human(request, code);
        vc_coap_server_response_set_content_format(request, VC_PWD_AUTH_CONTENT_FORMAT_OCTET_STREAM);
        if (vc_coap_server_response_set_payload(request, payload, length) == VELTO_COAP_ERROR_OK) {
            vc_coap_server_response_ready(request);
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Out of memory for the password authentication answer");
            vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(500), nullptr);
        }
    } else {
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(code), nullptr);
    }
    vc_coap_server_request_free(request);
}

// Leaves the CoAP request alone; answer releases that one.
static void free_request(struct vc_pwd_auth_request* request)
{
    vp_free(request->username);
    vp_free(request->T);
    vp_free(request);
}

// Copies the string value whose head was just read, within the limit.
static bool copy_string(struct vu_cbor_reader* reader, const struct vu_cbor_item* head, size_t limit,
                        bool terminate, uint8_t** out, size_t* length)
{
    size_t size = 0;
    // The limit is applied before allocating, so a large announced length costs no memory.
    if (!vu_cbor_string_size(reader, head, &size) || size > limit) {
        return false;
    }
    // A text gets one zeroed byte more as its terminator, so 5 characters take 6 bytes. An empty
    // byte string still takes 1 byte, because a zero-sized allocation may return null and would
    // then pass for a lack of memory.
    uint8_t* copy = (uint8_t*)vp_calloc(1, size + (terminate ? 1 : 0) + (size == 0 ? 1 : 0));
    if (copy == nullptr) {
        return false;
    }
    // A text with a NUL byte in it would name another user once read as a C string.
    if (!vu_cbor_string_copy(reader, head, copy, size, length) ||
        (terminate && memchr(copy, 0, *length) != nullptr)) {
        vp_free(copy);
        return false;
    }
    // A repeated key replaces the earlier value. The old copy goes only after the new one is
    // complete, so the request holds a valid pointer or null at every exit.
    vp_free(*out);
    *out = copy;
    return true;
}

// {"Username": text, "T": bytes, ...}; other keys are skipped.
bool vc_pwd_auth_parse_step1(struct vc_pwd_auth_request* request, const uint8_t* payload, size_t length)
{
    // On false the request may already hold one of the two strings, and the caller frees it with
    // free_request.
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, CBOR_DEPTH_LIMIT);
    struct vu_cbor_item head;
    struct vu_cbor_container map;
    if (!vu_cbor_read_item(&reader, &head) || (head.type != VU_CBOR_MAP && head.type != VU_CBOR_MAP_INDEF) ||
        !vu_cbor_enter(&head, &map)) {
        return false;
    }
    bool ok = true;
    while (vu_cbor_container_next(&reader, &map, &ok)) {
        struct vu_cbor_item key;
        struct vu_cbor_item value;
        if (!vu_cbor_read_item(&reader, &key)) {
            return false;
        }
        bool isUsername = vu_cbor_text_equals(&key, "Username");
        bool isT = vu_cbor_text_equals(&key, "T");
        if (!isUsername && !isT && !vu_cbor_skip_rest(&reader, &key)) {
            return false;
        }
        if (!vu_cbor_container_next(&reader, &map, &ok) || !vu_cbor_read_item(&reader, &value)) {
            return false;
        }
        size_t copied = 0;
        if (isUsername) {
            if (!vu_cbor_is_text(&value) ||
                !copy_string(&reader, &value, VC_PWD_AUTH_MAX_USERNAME_LENGTH, true, (uint8_t**)&request->username,
                             &copied)) {
                return false;
            }
        } else if (isT) {
            if (!vu_cbor_is_bytes(&value) ||
                !copy_string(&reader, &value, VC_PWD_AUTH_MAX_T_LENGTH, false, &request->T, &copied)) {
                return false;
            }
            // Only T needs its length kept: it is binary and may contain zero bytes, while the
            // user name is read as a C string.
            request->TLength = copied;
        } else if (!vu_cbor_skip_rest(&reader, &value)) {
            return false;
        }
    }
    // Both keys must have been present. Empty values count as present, since copy_string allocates
    // for them too.
    return ok && request->username != nullptr && request->T != nullptr;
}

// The checks both steps begin with: attempts enough left for the step (else
// 4.29, counted for the report) and a password lookup registered (else 4.04).
// False after answering.
static bool step_admitted(struct vc_pwd_auth* module, struct vc_coap_server_request* coapRequest,
                          uint64_t attemptsNeeded)
{
    // The budget comes before the handler check, so an exhausted budget gives 4.29 even when no
    // handler is registered.
    if (module->attempts < attemptsNeeded) {
        vc_pwd_auth_count_refusal(module);
        answer(coapRequest, 429, nullptr, 0);
        return false;
    }
    if (module->handler == nullptr) {
        answer(coapRequest, 404, nullptr, 0);
        return false;
    }
    return true;
}

static void step1(struct vc_coap_server_request* coapRequest, void* userData)
{
    struct vc_pwd_auth* module = (struct vc_pwd_auth*)userData;
    // Step 1 spends one attempt itself and asks for a second to be left, which a wrong
    // confirmation in step 2 would spend. A wrong password tried through both steps thus costs two
    // attempts, a right one costs one.
    if (!step_admitted(module, coapRequest, 2)) {
        return;
    }
    if (vc_coap_server_request_get_content_format(coapRequest) != VC_PWD_AUTH_CONTENT_FORMAT_CBOR) {
        answer(coapRequest, 415, nullptr, 0);
        return;
    }
    void* payload = nullptr;
    size_t payloadLength = 0;
    if (!vc_coap_server_request_get_payload(coapRequest, &payload, &payloadLength)) {
        answer(coapRequest, 400, nullptr, 0);
        return;
    }
    struct vc_connection* connection = vc_coap_server_request_get_connection(coapRequest);
    if (connection == nullptr) {
        answer(coapRequest, 500, nullptr, 0);
        return;
    }
    // A client without a certificate has no fingerprint of its own; the key
    // would be bound to a value anyone can present, so such a connection can
    // never be authenticated as a user.
    uint8_t fingerprint[32];
    if (!vc_connection_get_client_fingerprint(connection, fingerprint)) {
        VP_LOG_INFO(LOG_MODULE, "Password authentication refused on a connection without a client certificate");
        answer(coapRequest, 403, nullptr, 0);
        return;
    }
    struct vc_pwd_auth_request* request =
        (struct vc_pwd_auth_request*)vp_calloc(1, sizeof(struct vc_pwd_auth_request));
    if (request == nullptr) {
        answer(coapRequest, 500, nullptr, 0);
        return;
    }
    if (!vc_pwd_auth_parse_step1(request, (const uint8_t*)payload, payloadLength)) {
        free_request(request);
        answer(coapRequest, 400, nullptr, 0);
        return;
    }
    request->coapRequest = coapRequest;
    request->pl = module->pl;
    // Taken only once the request has proved well formed, so malformed bodies cost nothing. It
    // cannot fail here, as step_admitted found at least two.
    vc_pwd_auth_take_attempt(module);
    // On VC_EC_OK the handler owns the request and must pass it to vc_pwd_auth_complete exactly
    // once, during this call or later; it is therefore not touched again here. On an error the
    // handler must not have completed it, because it is freed and answered below.
    vc_error ec = module->handler(request, module->handlerUserData);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "The password lookup could not be started: %s", vc_error_message(ec));
        request->coapRequest = nullptr;
        free_request(request);
        answer(coapRequest, 500, nullptr, 0);
    }
}

// Ends a step-1 request with the password that was looked up. The request is freed on every path,
// so the caller must not use it afterwards.
void vc_pwd_auth_complete(struct vc_pwd_auth_request* request, const char* password)
{
    struct vc_coap_server_request* coapRequest = request->coapRequest;
    struct vp_platform* pl = request->pl;
    // Fetched anew and checked again, since the lookup may have taken time and the connection may
    // be gone by now.
    struct vc_connection* connection = vc_coap_server_request_get_connection(coapRequest);
    uint16_t failure = 0;
    uint8_t S[256];
    size_t SLength = sizeof(S);
    uint8_t key[32];
    if (connection == nullptr) {
        failure = 500;
    } else if (!vc_connection_get_client_fingerprint(connection, request->clientFingerprint)) {
        failure = 403;
    } else {
        // Both fingerprints are put into the request before the calculation, which receives them
        // through it together with the user name and T.
        vc_connection_get_device_fingerprint(connection, request->deviceFingerprint);
        vc_error ec = pl->spake2.calculateKey != nullptr
                          ? pl->spake2.calculateKey(request, password, S, &SLength, key)
                          : VC_EC_NOT_SUPPORTED;
        if (ec != VC_EC_OK) {
            VP_LOG_ERROR(LOG_MODULE, "The SPAKE2 key could not be calculated: %s", vc_error_message(ec));
            // A key from an earlier step 1 is dropped too, so that step 2 cannot go on with it
            // after this failure.
            connection->hasSpake2Key = 0;
            failure = 500;
        } else {
            // Copied before anything is stored, so that the key and the user name on the
            // connection change together; a new key beside the previous name would let step 2
            // authenticate the wrong user.
            char* username = vu_strdup(request->username, vp_get_allocator());
            if (username == nullptr) {
                connection->hasSpake2Key = 0;
                failure = 500;
            } else {
                memcpy(connection->spake2Key, key, sizeof(key));
                connection->hasSpake2Key = 1;
                vp_free(connection->username);
                connection->username = username;
            }
        }
    }
    if (failure != 0) {
        answer(coapRequest, failure, nullptr, 0);
    } else {
        // SLength went in as the size of S and has come back as the number of bytes to send.
        answer(coapRequest, 201, S, SLength);
    }
    memset(key, 0, sizeof(key));
    free_request(request);
}

static void step2(struct vc_coap_server_request* coapRequest, void* userData)
{
    struct vc_pwd_auth* module = (struct vc_pwd_auth*)userData;
    // One attempt is enough here, and it is spent only when the confirmation turns out wrong.
    if (!step_admitted(module, coapRequest, 1)) {
        return;
    }
    struct vc_connection* connection = vc_coap_server_request_get_connection(coapRequest);
    void* payload = nullptr;
    size_t payloadLength = 0;
    if (!vc_coap_server_request_get_payload(coapRequest, &payload, &payloadLength) || payloadLength != 32) {
        answer(coapRequest, 400, nullptr, 0);
        return;
    }
    if (connection == nullptr) {
        answer(coapRequest, 500, nullptr, 0);
        return;
    }
    // Without a key, step 1 has not been completed on this connection or its latest key
    // calculation failed.
    if (!connection->hasSpake2Key) {
        answer(coapRequest, 400, nullptr, 0);
        return;
    }
    uint8_t confirmation[32];
    vc_error ec = module->pl->spake2.keyConfirmation != nullptr
                      ? module->pl->spake2.keyConfirmation((const uint8_t*)payload, payloadLength,
                                                           connection->spake2Key, sizeof(connection->spake2Key),
                                                           confirmation, sizeof(confirmation))
                      : VC_EC_NOT_SUPPORTED;
    // Only a wrong confirmation counts as a password attempt. Other errors, such as a platform
    // without SPAKE2, answer 5.00 and leave the budget as it is.
    if (ec == VC_EC_ACCESS_DENIED) {
        VP_LOG_INFO(LOG_MODULE, "Password authentication of connection %llu failed",
                    (unsigned long long)connection->connectionRef);
        vc_pwd_auth_take_attempt(module);
        answer(coapRequest, 401, nullptr, 0);
        return;
    }
    if (ec != VC_EC_OK) {
        answer(coapRequest, 500, nullptr, 0);
        return;
    }
    // The proven name gets a field of its own, because a later step 1 overwrites
    // connection->username with a name that is not proven until its own step 2 succeeds. Copying
    // first also means that a lack of memory leaves an earlier authentication intact.
    char* username = vu_strdup(connection->username != nullptr ? connection->username : "", vp_get_allocator());
    if (username == nullptr) {
        answer(coapRequest, 500, nullptr, 0);
        return;
    }
    vp_free(connection->passwordAuthenticatedUsername);
    connection->passwordAuthenticatedUsername = username;
    connection->passwordAuthenticated = 1;
    VP_LOG_INFO(LOG_MODULE, "Connection %llu is password authenticated", (unsigned long long)connection->connectionRef);
    // The confirmation computed here goes back as the payload, so that the client can check in
    // turn that the device holds the same key.
    answer(coapRequest, 201, confirmation, sizeof(confirmation));
}

vc_error vc_pwd_auth_coap_init(struct vc_pwd_auth* module, struct vc_coap_server* server)
{
    // Both resources keep the module as their user data, so it must outlive them. If the second
    // registration fails, the first is not undone here; vc_pwd_auth_coap_deinit releases it.
    const char* path1[] = {"p2p", "pwd-auth", "1", nullptr};
    const char* path2[] = {"p2p", "pwd-auth", "2", nullptr};
    vc_error ec = vc_coap_status_to_error(
        vc_coap_server_add_resource(server, VELTO_COAP_CODE_POST, path1, &step1, module, &module->resource1));
    if (ec == VC_EC_OK) {
        ec = vc_coap_status_to_error(
            vc_coap_server_add_resource(server, VELTO_COAP_CODE_POST, path2, &step2, module, &module->resource2));
    }
    return ec;
}

void vc_pwd_auth_coap_deinit(struct vc_pwd_auth* module)
{
    // Belongs before vc_pwd_auth_deinit: a step-1 request served after that could post the refill
    // event when it is already null.
    vc_coap_server_resource_free(module->resource1);
    vc_coap_server_resource_free(module->resource2);
    module->resource1 = nullptr;
    module->resource2 = nullptr;
}
