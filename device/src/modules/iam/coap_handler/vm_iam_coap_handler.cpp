/*
 * Takes each CoAP request of an IAM resource from arrival to answer. A request resolves the
 * handler's future, request_arrived takes the module lock, and handle runs the resource's row,
 * whose answer is held rather than sent. The saver then decides whether that answer goes out at
 * once or waits in a pending record for the write. While a row runs, the thread-local answering
 * pointer steers the answer functions into the handler's held slot; outside a row they send
 * directly. The listener is armed again only after the handler has given up its current request.
 */
#include "vm_iam_coap_handler.h"

#include <modules/iam/vm_iam.h>
#include <modules/iam/vm_iam_configuration.h>
#include <modules/iam/vm_iam_internal.h>
#include <platform/vp_allocator.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void request_arrived(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

// The resource whose row runs on this thread: its answers are held. The rows
// run one at a time under the module lock on the future-queue thread, and
// reach the answer functions with the request alone.
static thread_local struct vm_iam_coap_handler* answering = NULL;

// NULL means no row is running for this request on this thread, and the caller must send at once.
// That is how the later answer of an asynchronous resource gets out.
static struct vm_iam_held_answer* held_for(VeltoDeviceCoapRequest* request)
{
    return answering != NULL && answering->request == request ? &answering->held : NULL;
}

// Zeroing the whole record also clears present, so a later send_held sends nothing and the freed
// payload is not reached again.
static void drop_held(struct vm_iam_held_answer* held)
{
    vp_default_free(held->payload);
    memset(held, 0, sizeof(*held));
}

// Takes the payload (owned) as the held answer, replacing an earlier one.
static void hold(struct vm_iam_held_answer* held, uint16_t code, bool hasContentFormat, uint8_t* payload,
                 size_t length)
{
    drop_held(held);
    held->present = true;
    held->code = code;
    held->hasContentFormat = hasContentFormat;
    held->contentFormat = VM_IAM_CONTENT_FORMAT_CBOR;
    held->payload = payload;
    held->length = length;
}

// The response is marked ready only when all three setters succeed; if one is refused, a 5.00 goes
// out in its place. The payload remains the caller's to free.
static void send_cbor(VeltoDeviceCoapRequest* request, uint16_t code, const uint8_t* payload, size_t length)
{
    if (velto_device_coap_response_set_code(request, code) != VELTO_DEVICE_OK ||
        velto_device_coap_response_set_content_format(request, VM_IAM_CONTENT_FORMAT_CBOR) != VELTO_DEVICE_OK ||
        velto_device_coap_response_set_payload(request, payload, length) != VELTO_DEVICE_OK) {
        velto_device_coap_error_response(request, 500, "Insufficient resources");
    } else {
        velto_device_coap_response_ready(request);
    }
}

static void send_held(VeltoDeviceCoapRequest* request, struct vm_iam_held_answer* held)
{
    // Nothing is held when an asynchronous row left its request open, or when a row got
    // VM_IAM_NO_MEMORY and gave no other answer.
    if (!held->present) {
        return;
    }
    if (held->hasContentFormat) {
        send_cbor(request, held->code, held->payload, held->length);
    } else {
        // A text answer is passed on as a C string, which is why its copy must carry a terminator;
        // a NULL payload stands for no text.
        velto_device_coap_error_response(request, held->code, (const char*)held->payload);
    }
    drop_held(held);
}

void vm_iam_coap_error(VeltoDeviceCoapRequest* request, uint16_t code, const char* text)
{
    struct vm_iam_held_answer* held = held_for(request);
    if (held == NULL) {
        velto_device_coap_error_response(request, code, text);
        return;
    }
    uint8_t* copy = NULL;
    size_t length = 0;
    if (text != NULL) {
        length = strlen(text);
        // The extra zeroed byte is the terminator: "Bad request" takes 12 bytes, of which memcpy
        // fills 11. The copy lets the answer outlive the caller's text while it waits for a write.
        copy = (uint8_t*)vp_default_calloc(1, length + 1);
        if (copy == NULL) {
            // Without memory for the text, the requested code is given up too and a bare 5.00 is
            // held.
            hold(held, 500, false, NULL, 0);
            return;
        }
        memcpy(copy, text, length);
    }
    hold(held, code, false, copy, length);
}

void vm_iam_coap_answer(VeltoDeviceCoapRequest* request, uint16_t code)
{
    vm_iam_coap_error(request, code, NULL);
}

// Starts the wait for one request, which the listener stores in handler->request. The callback
// gets the handler's address, so the handler must not move while it is armed.
static void arm(struct vm_iam_coap_handler* handler)
{
    velto_device_listener_new_coap_request(handler->listener, handler->future, &handler->request);
    velto_device_future_set_callback(handler->future, &request_arrived, handler);
}

// The field is cleared before arming, because arming hands its address out for the next request.
// After a hand-over to the saver it is already NULL, so the request the saver holds is not freed
// here.
static void finish(struct vm_iam_coap_handler* handler)
{
    VeltoDeviceCoapRequest* request = handler->request;
    handler->request = NULL;
    velto_device_coap_request_free(request);
    arm(handler);
}

// Answers in the frame's stead; the request is finished like any other.
static void refuse(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request, uint16_t code,
                   const char* text)
{
    // No row is running yet, so this is sent directly. Setting done matters for an asynchronous
    // resource: its row never runs, and otherwise nothing would finish the request.
    velto_device_coap_error_response(request, code, text);
    handler->done = true;
}

// Reads only what the row's bit mask asks for; reads of 9 (1 + 8) means the user parameter and the
// body. The memset leaves every parameter that was not asked for NULL.
static void call_init(struct vm_iam_coap_call* call, struct vm_iam_coap_handler* handler,
                      VeltoDeviceCoapRequest* request, VeltoDeviceConnectionRef ref)
{
    const struct vm_iam_coap_resource* resource = handler->resource;
    memset(call, 0, sizeof(*call));
    call->handler = handler;
    call->iam = handler->iam;
    call->request = request;
    call->ref = ref;
    if (resource->reads & VM_IAM_READS_USER) {
        call->username = velto_device_coap_request_get_parameter(request, "user");
    }
    if (resource->reads & VM_IAM_READS_FINGERPRINT) {
        call->fingerprint = velto_device_coap_request_get_parameter(request, "fingerprint");
    }
    if (resource->reads & VM_IAM_READS_KEY) {
        call->key = velto_device_coap_request_get_parameter(request, "key");
    }
    // The body is decoded before the checks, but a bad one is refused only when the row reaches
    // its own check for it, so a row can test access first. A row that does not read the body gets
    // the missing-payload result, not success.
    call->decoded = resource->reads & VM_IAM_READS_BODY ? vm_iam_cbor_decode_request(request, &call->body)
                                                        : VM_IAM_CBOR_MISSING_PAYLOAD;
    vu_string_set_init(&call->categories, vm_iam_get_allocator());
}

// Frees the strings read for this call. The path parameters are left alone, as the call does not
// own them. An answer that keeps one of the freed strings must set its field to NULL first.
static void call_deinit(struct vm_iam_coap_call* call)
{
    vm_iam_free(call->text);
    vm_iam_free(call->name);
    vm_iam_free(call->clientFingerprint);
    vm_iam_free(call->fcmToken);
    vm_iam_free(call->fcmProjectId);
    vu_string_set_deinit(&call->categories);
}

// The resource's row: its checks in order, the first that fails answering
// with its refusal, else its answer.
static void run_row(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request,
                    VeltoDeviceConnectionRef ref)
{
    const struct vm_iam_coap_resource* resource = handler->resource;
    struct vm_iam_coap_call call;
    call_init(&call, handler, request, ref);
    bool passed = true;
    // The loop ends at the first empty entry or at the array's bound, so a row that uses all 10
    // entries needs no empty one at the end.
    for (int i = 0; i < VM_IAM_COAP_MAX_CHECKS && resource->checks[i].passes != NULL; i++) {
        const struct vm_iam_coap_check* check = &resource->checks[i];
        if (!check->passes(&call)) {
            if (check->code != 0) {
                vm_iam_coap_error(request, check->code, check->text);
            }
            passed = false;
            break;
        }
    }
    if (passed) {
        resource->answer(&call);
    } else if (resource->async) {
        // The answer function did not run, so the request is finished here in its stead. As
        // inHandler is set, this only marks it done; request_arrived frees it after the held
        // refusal has been sent.
        vm_iam_coap_handler_request_done(handler);
    }
    call_deinit(&call);
}

// A request whose change waits for its write, with the answer its row gave.
// It no longer belongs to its resource, which serves its next request
// meanwhile.
struct vm_iam_pending_answer {
    struct vm_iam_save_waiter waiter;  // first: the saver hands it back
    VeltoDeviceCoapRequest* request;
    struct vm_iam_held_answer held;
};

// Runs once the write has ended, and owns the request and the record by then. The cast back from
// the waiter holds only while the waiter is the record's first member. On a failed write the
// prepared answer is dropped and 5.00 takes its place.
static void pending_done(struct vm_iam_save_waiter* waiter, bool saved)
{
    struct vm_iam_pending_answer* pending = (struct vm_iam_pending_answer*)waiter;
    if (saved) {
        send_held(pending->request, &pending->held);
    } else {
        drop_held(&pending->held);
        velto_device_coap_error_response(pending->request, 500, "State not saved");
    }
    velto_device_coap_request_free(pending->request);
    vp_default_free(pending);
}

// Who asks: the user of the connection and its client fingerprint, or the
// connection itself when it has neither (see vm_iam_change_limit.h).
static void requester_keys(struct vm_iam* iam, VeltoDeviceConnectionRef ref, struct vm_iam_change_keys* keys)
{
    // The caller must deinit the keys on every way out, as handle does.
    vm_iam_change_keys_init(keys);
    struct vm_iam_user* user = vm_iam_find_user_by_connection(iam, ref);
    if (user != NULL) {
        vm_iam_change_keys_add(keys, 'u', user->username);
    }
    char* fingerprint = vm_iam_connection_fingerprint(iam, ref);
    if (fingerprint != NULL) {
        vm_iam_change_keys_add(keys, 'f', fingerprint);
    }
    vm_iam_free(fingerprint);
    if (keys->count == 0) {
        // 24 bytes are enough: the largest 64-bit number has 20 digits, plus the terminator.
        char text[24];
        snprintf(text, sizeof(text), "%llu", (unsigned long long)ref);
        vm_iam_change_keys_add(keys, 'c', text);
    }
}

// Runs the row with its answer held. The client hears of a change only once
// a write holding it has returned: the request then waits for the saver with
// its answer, and a failed write answers it 5.00 instead. A request that may
// change the state is refused first when its requester has used up its
// changes for now; none waits here for a write in flight, so the thread
// that runs it serves everyone meanwhile. Returns false when the request
// went to the saver.
static bool handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    // A GET skips the change limit and the copy of the state. The saver is still called, but with
    // no waiter, so the answer goes out without waiting for a write.
    if (handler->resource->method == VELTO_DEVICE_COAP_GET) {
        answering = handler;
        run_row(handler, request, ref);
        answering = NULL;
        vm_iam_saver_keep(iam, NULL, NULL);
        send_held(request, &handler->held);
        return true;
    }
    // One reading of the clock serves both the test of the limit and the later charge, so both
    // refer to the same moment.
    uint64_t now = vm_iam_clock_now(&iam->clock);
    struct vm_iam_change_keys keys;
    requester_keys(iam, ref, &keys);
    // This only tests the limit. The charge follows after the row, and only when the saver reports
    // a change, so a request refused by a check that changed nothing costs its requester nothing.
    if (!vm_iam_change_limit_allows(&iam->changeLimit, &keys, now)) {
        vm_iam_change_keys_deinit(&keys);
        refuse(handler, request, 429, "Too Many Requests");
        return true;
    }
    // All memory that waiting could need is taken before the row runs, so running out of it
    // refuses the request while the state is still untouched.
    struct vm_iam_pending_answer* pending =
        (struct vm_iam_pending_answer*)vp_default_calloc(1, sizeof(struct vm_iam_pending_answer));
    struct vm_iam_state* before = NULL;
    // The state is copied only if the saver asks for it. A failed pending allocation skips the
    // copy, and a failed copy leaves before NULL, so only pending has to be freed here.
    if (pending == NULL || (vm_iam_saver_needs_copy(iam) && (before = vm_iam_state_copy(iam->state)) == NULL)) {
        vp_default_free(pending);
        vm_iam_change_keys_deinit(&keys);
        refuse(handler, request, 500, "Insufficient resources");
        return true;
    }
    answering = handler;
    run_row(handler, request, ref);
    answering = NULL;
    // The record must be complete before the saver is given its waiter.
    pending->waiter.done = &pending_done;
    pending->request = request;
    // An asynchronous resource answers by itself, later; it changes nothing.
    bool waits = !handler->resource->async;
    // The copy from before the row goes to the saver with this call and is not freed here
    // afterwards.
    enum vm_iam_keep_result kept = vm_iam_saver_keep(iam, before, waits ? &pending->waiter : NULL);
    if (kept != VM_IAM_KEPT_NOTHING) {
        vm_iam_change_limit_take(&iam->changeLimit, &keys, now);
    }
    vm_iam_change_keys_deinit(&keys);
    // Only a change that awaits a write, on a resource that waits, leaves its answer with the
    // saver. In the other cases the record was not needed and the answer goes out now.
    if (kept != VM_IAM_KEPT_FOR_WRITE || !waits) {
        vp_default_free(pending);
        send_held(request, &handler->held);
        return true;
    }
    // The saver takes the waiter only once the module lock is let go.
    pending->held = handler->held;
    // Cleared with memset and not drop_held, because the payload now belongs to the pending record
    // and must not be freed here.
    memset(&handler->held, 0, sizeof(handler->held));
    return false;
}

static void request_arrived(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_coap_handler* handler = (struct vm_iam_coap_handler*)userData;
    // The wait ended without a request. Returning without arming ends this resource's chain of
    // requests.
    if (ec != VELTO_DEVICE_OK) {
        return;
    }
    vm_iam_lock(handler->iam);
    handler->done = false;
    // While this is set, vm_iam_coap_handler_request_done only marks the request done. Otherwise
    // it would free the request while handle still uses it.
    handler->inHandler = true;
    if (!handle(handler, handler->request)) {
        // The saver answers and frees the request.
        handler->request = NULL;
        handler->done = true;
    }
    handler->inHandler = false;
    // Decided under the lock, before finish runs without it. An asynchronous request that is not
    // done stays in the handler, and the resource accepts no other until it is finished.
    bool finishNow = !handler->resource->async || handler->done;
    vm_iam_unlock(handler->iam);
    if (finishNow) {
        finish(handler);
    }
}

// On failure nothing is released here; vm_iam_coap_handler_deinit frees what was made. Arming
// comes last, since a request may arrive from then on and needs every field set.
VeltoDeviceError vm_iam_coap_handler_init(struct vm_iam_coap_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam, const struct vm_iam_coap_resource* resource)
{
    memset(handler, 0, sizeof(*handler));
    handler->device = device;
    handler->iam = iam;
    handler->resource = resource;
    handler->future = velto_device_future_new(device);
    handler->listener = velto_device_listener_new(device);
    if (handler->future == NULL || handler->listener == NULL) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    VeltoDeviceError ec = velto_device_coap_init_listener(device, handler->listener, resource->method,
                                                          const_cast<const char**>(resource->path));
    if (ec != VELTO_DEVICE_OK) {
        return ec;
    }
    arm(handler);
    return VELTO_DEVICE_OK;
}

// Called during the row, it leaves the finishing to request_arrived; called later, such as from a
// completed send, it frees the request and arms the listener itself. The answer must have been
// given before the call.
void vm_iam_coap_handler_request_done(struct vm_iam_coap_handler* handler)
{
    if (handler->inHandler) {
        handler->done = true;
        return;
    }
    finish(handler);
}

void vm_iam_coap_handler_deinit(struct vm_iam_coap_handler* handler)
{
    // The listener is missing when init failed to create it, and after an earlier deinit, which
    // zeroes the handler.
    if (handler->listener != NULL) {
        velto_device_listener_stop(handler->listener);
    }
    velto_device_future_free(handler->future);
    velto_device_listener_free(handler->listener);
    drop_held(&handler->held);
    memset(handler, 0, sizeof(*handler));
}

// The format is tested before the payload, so an empty request without the CBOR format gives 1,
// not 2. One item is read from the start of the payload to test it. The value points into the
// request's payload, so it must not be used after the request is freed; on failure it is left as
// it was.
int vm_iam_cbor_decode_request(VeltoDeviceCoapRequest* request, struct vm_iam_cbor_value* value)
{
    uint16_t format = 0;
    if (velto_device_coap_request_get_content_format(request, &format) != VELTO_DEVICE_OK ||
        format != VM_IAM_CONTENT_FORMAT_CBOR) {
        return VM_IAM_CBOR_INVALID_CONTENT_FORMAT;
    }
    void* payload = NULL;
    size_t length = 0;
    if (velto_device_coap_request_get_payload(request, &payload, &length) != VELTO_DEVICE_OK || payload == NULL ||
        length == 0) {
        return VM_IAM_CBOR_MISSING_PAYLOAD;
    }
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, (const uint8_t*)payload, length, VU_CBOR_MAX_DEPTH);
    struct vu_cbor_item head;
    if (!vu_cbor_read_item(&reader, &head)) {
        return VM_IAM_CBOR_PARSE_ERROR;
    }
    value->data = (const uint8_t*)payload;
    value->size = length;
    return VM_IAM_CBOR_OK;
}

// The decoding result chooses only the text; the code is 4.00 for each of them.
void vm_iam_coap_send_error(VeltoDeviceCoapRequest* request, int decodeResult)
{
    const char* text = "Bad request";
    switch (decodeResult) {
        case VM_IAM_CBOR_INVALID_CONTENT_FORMAT: text = "Invalid Content Format"; break;
        case VM_IAM_CBOR_MISSING_PAYLOAD: text = "Missing payload"; break;
        case VM_IAM_CBOR_PARSE_ERROR: text = "CBOR parsing error"; break;
        default: break;
    }
    vm_iam_coap_error(request, 400, text);
}

// The encoder runs twice, first with no buffer to count the bytes and then to write them, so it
// must produce the same output both times. If the first pass counts 40 bytes, the second gets a
// buffer of exactly 40.
enum vm_iam_cbor_answer_result vm_iam_coap_answer_cbor(VeltoDeviceCoapRequest* request, uint16_t code,
                                                       vm_iam_cbor_encoder encoder, void* context)
{
    struct vm_iam_cbor_writer sizing;
    vm_iam_cbor_writer_init(&sizing, NULL, 0);
    encoder(&sizing, context);
    // At least one byte is requested, because a zero-sized allocation may return NULL and would
    // look like a lack of memory.
    uint8_t* buffer = (uint8_t*)vp_default_calloc(1, sizing.used > 0 ? sizing.used : 1);
    if (buffer == NULL) {
        return VM_IAM_NO_MEMORY;
    }
    struct vm_iam_cbor_writer writer;
    vm_iam_cbor_writer_init(&writer, buffer, sizing.used);
    encoder(&writer, context);
    struct vm_iam_held_answer* held = held_for(request);
    if (held != NULL) {
        // The held answer now owns the buffer; only the direct send below frees it here.
        hold(held, code, true, buffer, writer.used);
        return VM_IAM_ANSWERED;
    }
    send_cbor(request, code, buffer, writer.used);
    vp_default_free(buffer);
    return VM_IAM_ANSWERED;
}

void vm_iam_coap_answer_cbor_or_no_memory(VeltoDeviceCoapRequest* request, uint16_t code, vm_iam_cbor_encoder encoder,
                                          void* context)
{
    // Only a lack of memory is answered here. A payload the device refuses has already had its
    // 5.00 from send_cbor.
    if (vm_iam_coap_answer_cbor(request, code, encoder, context) == VM_IAM_NO_MEMORY) {
        vm_iam_coap_error(request, 500, "Insufficient resources");
    }
}
