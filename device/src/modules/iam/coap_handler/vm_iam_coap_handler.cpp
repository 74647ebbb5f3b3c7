#include "vm_iam_coap_handler.h"

#include <modules/iam/vm_iam.h>
#include <modules/iam/vm_iam_change_limit.h>
#include <platform/vp_allocator.h>

#include <stdlib.h>
#include <string.h>

static void request_arrived(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

// The resource whose handler runs on this thread: its answers are held. The
// handlers run one at a time under the module lock on the future-queue
// thread, and reach the answer functions with the request alone.
static thread_local struct vm_iam_coap_handler* answering = NULL;

static struct vm_iam_held_answer* held_for(VeltoDeviceCoapRequest* request)
{
    return answering != NULL && answering->request == request ? &answering->held : NULL;
}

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
    if (!held->present) {
        return;
    }
    if (held->hasContentFormat) {
        send_cbor(request, held->code, held->payload, held->length);
    } else {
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
        copy = (uint8_t*)vp_default_calloc(1, length + 1);
        if (copy == NULL) {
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

static void arm(struct vm_iam_coap_handler* handler)
{
    velto_device_listener_new_coap_request(handler->listener, handler->future, &handler->request);
    velto_device_future_set_callback(handler->future, &request_arrived, handler);
}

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
    velto_device_coap_error_response(request, code, text);
    handler->done = true;
}

// Runs the handler with its answer held, then keeps or undoes the change it
// made: the client hears of a change only once it is saved. A request that
// may change the state is refused when its connection has used up its
// changes for now.
static void handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request)
{
    struct vm_iam* iam = handler->iam;
    bool mayChange = handler->method != VELTO_DEVICE_COAP_GET;
    VeltoDeviceConnectionRef ref = velto_device_coap_request_get_connection_ref(request);
    uint64_t now = vm_iam_change_limit_now();
    if (mayChange && !vm_iam_change_limit_allows(&iam->changeLimit, ref, now)) {
        refuse(handler, request, 429, "Too Many Requests");
        return;
    }
    struct vm_iam_state* before = NULL;
    if (mayChange) {
        before = vm_iam_state_copy(iam->state);
        if (before == NULL) {
            refuse(handler, request, 500, "Insufficient resources");
            return;
        }
    }
    answering = handler;
    handler->handler(handler, request);
    answering = NULL;
    enum vm_iam_change_result change = vm_iam_keep_change(iam, before);
    if (change != VM_IAM_UNCHANGED) {
        vm_iam_change_limit_take(&iam->changeLimit, ref, now);
    }
    if (change == VM_IAM_CHANGE_UNDONE) {
        drop_held(&handler->held);
        velto_device_coap_error_response(request, 500, "State not saved");
        return;
    }
    send_held(request, &handler->held);
}

static void request_arrived(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_coap_handler* handler = (struct vm_iam_coap_handler*)userData;
    if (ec != VELTO_DEVICE_OK) {
        return;
    }
    vm_iam_lock(handler->iam);
    handler->done = false;
    handler->inHandler = true;
    handle(handler, handler->request);
    handler->inHandler = false;
    bool finishNow = !handler->async || handler->done;
    vm_iam_unlock(handler->iam);
    if (finishNow) {
        finish(handler);
    }
}

VeltoDeviceError vm_iam_coap_handler_init(struct vm_iam_coap_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam, VeltoDeviceCoapMethod method, const char** paths,
                                          vm_iam_coap_request_handler requestHandler)
{
    memset(handler, 0, sizeof(*handler));
    handler->device = device;
    handler->iam = iam;
    handler->handler = requestHandler;
    handler->method = method;
    handler->future = velto_device_future_new(device);
    handler->listener = velto_device_listener_new(device);
    if (handler->future == NULL || handler->listener == NULL) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    VeltoDeviceError ec = velto_device_coap_init_listener(device, handler->listener, method, paths);
    if (ec != VELTO_DEVICE_OK) {
        return ec;
    }
    arm(handler);
    return VELTO_DEVICE_OK;
}

void vm_iam_coap_handler_set_async(struct vm_iam_coap_handler* handler, bool async)
{
    handler->async = async;
}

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
    if (handler->listener != NULL) {
        velto_device_listener_stop(handler->listener);
    }
    velto_device_future_free(handler->future);
    velto_device_listener_free(handler->listener);
    drop_held(&handler->held);
    memset(handler, 0, sizeof(*handler));
}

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

static const size_t kMaxText = 1024;

static bool is_null(const struct vu_cbor_item* item)
{
    return item->type == VU_CBOR_SIMPLE && item->value == 22;
}

// The text whose head was just read.
static enum vm_iam_cbor_text_result read_text(struct vu_cbor_reader* reader, const struct vu_cbor_item* head,
                                              char** out)
{
    if (is_null(head)) {
        *out = NULL;
        return VM_IAM_CBOR_NULL;
    }
    size_t size = 0;
    if (!vu_cbor_is_text(head) || !vu_cbor_string_size(reader, head, &size) || size >= kMaxText) {
        return VM_IAM_CBOR_FAILED;
    }
    char* text = (char*)vp_default_calloc(1, size + 1);
    size_t length = 0;
    if (text == NULL || !vu_cbor_string_copy(reader, head, (uint8_t*)text, size, &length)) {
        vp_default_free(text);
        return VM_IAM_CBOR_FAILED;
    }
    if (memchr(text, 0, length) != NULL) {
        vp_default_free(text);
        return VM_IAM_CBOR_EMBEDDED_NUL;
    }
    text[length] = 0;
    *out = text;
    return VM_IAM_CBOR_TEXT;
}

static bool start(const struct vm_iam_cbor_value* value, struct vu_cbor_reader* reader, struct vu_cbor_item* head)
{
    vu_cbor_reader_init(reader, value->data, value->size, VU_CBOR_MAX_DEPTH);
    return vu_cbor_read_item(reader, head);
}

enum vm_iam_cbor_text_result vm_iam_cbor_decode_text(const struct vm_iam_cbor_value* value, char** out)
{
    struct vu_cbor_reader reader;
    struct vu_cbor_item head;
    if (!start(value, &reader, &head)) {
        return VM_IAM_CBOR_FAILED;
    }
    return read_text(&reader, &head, out);
}

enum vm_iam_cbor_text_result vm_iam_cbor_decode_kv_text(const struct vm_iam_cbor_value* value, const char* key,
                                                        char** out)
{
    struct vu_cbor_reader reader;
    struct vu_cbor_item head;
    struct vu_cbor_container map;
    if (!start(value, &reader, &head) || (head.type != VU_CBOR_MAP && head.type != VU_CBOR_MAP_INDEF) ||
        !vu_cbor_enter(&head, &map)) {
        return VM_IAM_CBOR_FAILED;
    }
    bool ok = true;
    while (vu_cbor_container_next(&reader, &map, &ok)) {
        struct vu_cbor_item k;
        if (!vu_cbor_read_item(&reader, &k)) {
            return VM_IAM_CBOR_FAILED;
        }
        bool match = vu_cbor_text_equals(&k, key);
        if (!vu_cbor_skip_rest(&reader, &k) || !vu_cbor_container_next(&reader, &map, &ok)) {
            return VM_IAM_CBOR_FAILED;
        }
        struct vu_cbor_item v;
        if (!vu_cbor_read_item(&reader, &v)) {
            return VM_IAM_CBOR_FAILED;
        }
        if (match) {
            return read_text(&reader, &v, out);
        }
        if (!vu_cbor_skip_rest(&reader, &v)) {
            return VM_IAM_CBOR_FAILED;
        }
    }
    return VM_IAM_CBOR_FAILED;
}

bool vm_iam_cbor_decode_bool(const struct vm_iam_cbor_value* value, bool* out)
{
    struct vu_cbor_reader reader;
    struct vu_cbor_item head;
    if (!start(value, &reader, &head) || head.type != VU_CBOR_SIMPLE || (head.value != 20 && head.value != 21)) {
        return false;
    }
    *out = head.value == 21;
    return true;
}

bool vm_iam_cbor_decode_string_set(const struct vm_iam_cbor_value* value, struct vu_string_set* out)
{
    struct vu_cbor_reader reader;
    struct vu_cbor_item head;
    struct vu_cbor_container array;
    if (!start(value, &reader, &head) || (head.type != VU_CBOR_ARRAY && head.type != VU_CBOR_ARRAY_INDEF) ||
        !vu_cbor_enter(&head, &array)) {
        return false;
    }
    bool ok = true;
    while (vu_cbor_container_next(&reader, &array, &ok)) {
        struct vu_cbor_item item;
        char* text = NULL;
        if (!vu_cbor_read_item(&reader, &item) || read_text(&reader, &item, &text) != VM_IAM_CBOR_TEXT) {
            return false;
        }
        bool added = vu_string_set_add(out, text);
        vp_default_free(text);
        if (!added) {
            return false;
        }
    }
    return ok;
}

void vm_iam_cbor_writer_init(struct vm_iam_cbor_writer* writer, uint8_t* buffer, size_t size)
{
    writer->buffer = buffer;
    writer->size = size;
    writer->used = 0;
}

static void put(struct vm_iam_cbor_writer* writer, const uint8_t* bytes, size_t count)
{
    if (writer->buffer != NULL && writer->used + count <= writer->size) {
        memcpy(writer->buffer + writer->used, bytes, count);
    }
    writer->used += count;
}

static void put_head(struct vm_iam_cbor_writer* writer, uint8_t major, uint64_t value)
{
    uint8_t bytes[9];
    size_t n = 0;
    if (value < 24) {
        bytes[n++] = (uint8_t)(major << 5 | value);
    } else {
        int width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
        bytes[n++] = (uint8_t)(major << 5 | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
        for (int i = width - 1; i >= 0; i--) {
            bytes[n++] = (uint8_t)(value >> (8 * i));
        }
    }
    put(writer, bytes, n);
}

void vm_iam_cbor_write_map(struct vm_iam_cbor_writer* writer)
{
    const uint8_t b = 0xBF;
    put(writer, &b, 1);
}

void vm_iam_cbor_write_array(struct vm_iam_cbor_writer* writer)
{
    const uint8_t b = 0x9F;
    put(writer, &b, 1);
}

void vm_iam_cbor_write_end(struct vm_iam_cbor_writer* writer)
{
    const uint8_t b = 0xFF;
    put(writer, &b, 1);
}

void vm_iam_cbor_write_text(struct vm_iam_cbor_writer* writer, const char* text)
{
    size_t length = strlen(text);
    put_head(writer, 3, length);
    put(writer, (const uint8_t*)text, length);
}

void vm_iam_cbor_write_bool(struct vm_iam_cbor_writer* writer, bool value)
{
    const uint8_t b = value ? 0xF5 : 0xF4;
    put(writer, &b, 1);
}

void vm_iam_cbor_write_uint(struct vm_iam_cbor_writer* writer, uint64_t value)
{
    put_head(writer, 0, value);
}

bool vm_iam_cbor_writer_fits(const struct vm_iam_cbor_writer* writer)
{
    return writer->buffer != NULL && writer->used <= writer->size;
}

enum vm_iam_cbor_answer_result vm_iam_coap_answer_cbor(VeltoDeviceCoapRequest* request, uint16_t code,
                                                       vm_iam_cbor_encoder encoder, void* context)
{
    struct vm_iam_cbor_writer sizing;
    vm_iam_cbor_writer_init(&sizing, NULL, 0);
    encoder(&sizing, context);
    uint8_t* buffer = (uint8_t*)vp_default_calloc(1, sizing.used > 0 ? sizing.used : 1);
    if (buffer == NULL) {
        return VM_IAM_NO_MEMORY;
    }
    struct vm_iam_cbor_writer writer;
    vm_iam_cbor_writer_init(&writer, buffer, sizing.used);
    encoder(&writer, context);
    struct vm_iam_held_answer* held = held_for(request);
    if (held != NULL) {
        hold(held, code, true, buffer, writer.used);
        return VM_IAM_ANSWERED;
    }
    send_cbor(request, code, buffer, writer.used);
    vp_default_free(buffer);
    return VM_IAM_ANSWERED;
}
