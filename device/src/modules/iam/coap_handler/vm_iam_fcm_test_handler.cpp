// POST iam/users/{user}/fcm-test: a test push notification to a user, sent
// through the attach service. The request stays open until the send ends.
#include "vm_iam_coap_checks.h"
#include "vm_iam_coap_handlers.h"

#include <modules/iam/vm_iam_internal.h>
#include <platform/vp_allocator.h>

#include <cjson/cJSON.h>

// One send in flight; the completion touches only this record, so it runs
// without the module lock.
struct vm_iam_fcm_test {
    // Kept so that the completion can finish the request after this record is freed.
    struct vm_iam_coap_handler* handler;
    // Not owned: the handler frees it when the request is finished.
    VeltoDeviceCoapRequest* request;
    // Owned, like the future; free_test releases both.
    VeltoDeviceFcmNotification* notification;
    VeltoDeviceFuture* future;
    uint16_t statusCode;
    // Points into the notification's response, or to an empty literal, so it is valid only until
    // the notification is freed.
    const char* body;
};

// The push message for the user's token; cJSON escapes the token as JSON
// requires. NULL when out of memory.
static cJSON* build_message(const char* token)
{
    // A failure here needs no test of its own: cJSON returns NULL when asked to add to a NULL
    // object, so it shows up in the test of notification below.
    cJSON* root = cJSON_CreateObject();
    cJSON* message = cJSON_AddObjectToObject(root, "message");
    cJSON* notification = message != NULL ? cJSON_AddObjectToObject(message, "notification") : NULL;
    if (notification == NULL || cJSON_AddStringToObject(notification, "title", "Test notification") == NULL ||
        cJSON_AddStringToObject(notification, "body", "Notifications are working") == NULL ||
        cJSON_AddStringToObject(message, "token", token) == NULL) {
        // Deleting the root also frees the children already attached to it, and does nothing when
        // the root is NULL.
        cJSON_Delete(root);
        return NULL;
    }
    return root;
}

// Runs twice for one answer, once to measure and once to write, so it only reads the record.
static void encode_answer(struct vm_iam_cbor_writer* writer, void* context)
{
    struct vm_iam_fcm_test* test = (struct vm_iam_fcm_test*)context;
    vm_iam_cbor_write_map(writer);
    vm_iam_cbor_write_text(writer, "StatusCode");
    vm_iam_cbor_write_uint(writer, test->statusCode);
    vm_iam_cbor_write_text(writer, "Body");
    vm_iam_cbor_write_text(writer, test->body);
    vm_iam_cbor_write_end(writer);
}

static void free_test(struct vm_iam_fcm_test* test)
{
    velto_device_fcm_notification_free(test->notification);
    velto_device_future_free(test->future);
    vp_default_free(test);
}

// Runs after the row has ended, so its answers go out at once and are not held. The order matters:
// the answer reads the body inside the notification, then the record is freed, and only then is
// the request finished and the listener armed again.
static void send_completed(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_fcm_test* test = (struct vm_iam_fcm_test*)userData;
    struct vm_iam_coap_handler* handler = test->handler;
    if (ec != VELTO_DEVICE_OK) {
        VM_IAM_LOG(handler->iam, VM_IAM_LOG_ERROR, "FCM request failed. Basestation returned: %s",
                   velto_device_error_get_string(ec));
        vm_iam_coap_error(test->request, 503, "Failed to send to basestation");
    } else {
        test->statusCode = velto_device_fcm_notification_get_response_status_code(test->notification);
        const char* body = velto_device_fcm_notification_get_response_body(test->notification);
        // A response without a body is answered with an empty text, so the Body member is present
        // either way.
        test->body = body != NULL ? body : "";
        // The 2.01 says only that the exchange took place. The push service's own verdict is
        // inside the map: if it replied 404, the client gets 2.01 with StatusCode 404.
        vm_iam_coap_answer_cbor_or_no_memory(test->request, 201, &encode_answer, test);
    }
    free_test(test);
    vm_iam_coap_handler_request_done(handler);
}

// Starts the send; false (after logging) when the notification cannot be made.
static bool start_send(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request,
                       const struct vm_iam_user* user)
{
    // The record keeps no pointer to the user, so the user may change or be deleted while the send
    // runs.
    struct vm_iam* iam = handler->iam;
    struct vm_iam_fcm_test* test = (struct vm_iam_fcm_test*)vp_default_calloc(1, sizeof(struct vm_iam_fcm_test));
    cJSON* message = build_message(user->fcmToken);
    VeltoDeviceFcmNotification* notification = velto_device_fcm_notification_new(handler->device);
    // All three are tried before the test, so one log line shows which is missing and one branch
    // cleans up whatever was made.
    if (test == NULL || message == NULL || notification == NULL) {
        VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "failed to alloc. ctx: %p, payload: %p, ctx->msg: %p", (void*)test,
                   (void*)message, (void*)notification);
        cJSON_Delete(message);
        velto_device_fcm_notification_free(notification);
        vp_default_free(test);
        return false;
    }
    test->handler = handler;
    test->request = request;
    // From here the record owns the notification, so a later failure releases it through free_test
    // and not separately.
    test->notification = notification;
    test->future = velto_device_future_new(handler->device);
    // Starts as NULL because the branch for a missing future skips the printing, and cJSON_free
    // accepts NULL.
    char* payload = NULL;
    bool ok = false;
    if (test->future == NULL) {
        VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "failed to alloc future");
    } else if ((payload = cJSON_PrintUnformatted(message)) == NULL) {
        VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "failed build payload string");
    } else if (velto_device_fcm_notification_set_payload(notification, payload) != VELTO_DEVICE_OK ||
               velto_device_fcm_notification_set_project_id(notification, user->fcmProjectId) != VELTO_DEVICE_OK) {
        VM_IAM_LOG(iam, VM_IAM_LOG_INFO, "failed to set payload or project ID");
    } else {
        ok = true;
    }
    cJSON_free(payload);
    cJSON_Delete(message);
    if (!ok) {
        free_test(test);
        return false;
    }
    // From here the record belongs to the completion and must not be freed by this function.
    velto_device_fcm_send(notification, test->future);
    // The callback always runs from the future queue, also for a send that
    // failed at once.
    velto_device_future_set_callback(test->future, &send_completed, test);
    return true;
}

// Logs the request as it arrives; it always passes.
static bool log_arrival(struct vm_iam_coap_call* call)
{
    // It stands first in the row so that requests refused by later checks are logged too. Its
    // refusal code of 0 is never used, as it does not fail.
    VM_IAM_LOG(call->iam, VM_IAM_LOG_INFO, "Handling fcm send request");
    return true;
}

static bool user_has_fcm_config(struct vm_iam_coap_call* call)
{
    // Reads call->user, so the row must list it after the check that finds the user. start_send
    // relies on both strings being present.
    return call->user->fcmToken != NULL && call->user->fcmProjectId != NULL;
}

// Leaves the request open while the send runs.
static void answer_send(struct vm_iam_coap_call* call)
{
    // On failure the 5.00 is held, since the row is still running, and the request is marked done
    // so that it is finished once the row returns.
    if (!start_send(call->handler, call->request, call->user)) {
        vm_iam_coap_error(call->request, 500, "Insufficient resources");
        vm_iam_coap_handler_request_done(call->handler);
    }
}

const struct vm_iam_coap_resource vm_iam_send_fcm_test_resource = {
    .method = VELTO_DEVICE_COAP_POST,
    .path = {"iam", "users", "{user}", "fcm-test"},
    .action = "IAM:SendUserFcmTest",
    .reads = VM_IAM_READS_USER,
    .checks = {{&log_arrival, 0, NULL},
               {&vm_iam_coap_user_given, 400, "Bad request"},
               {&vm_iam_coap_allowed_on_user, 403, "Access Denied"},
               {&vm_iam_coap_user_exists, 404, "No such user"},
               {&user_has_fcm_config, 404, "User FCM config not found"}},
    .answer = &answer_send,
    .async = true,
};
