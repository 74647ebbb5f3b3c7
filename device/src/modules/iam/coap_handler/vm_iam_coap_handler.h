#pragma once
// The frame every IAM CoAP resource runs in: one listener and future per
// resource, one request handled at a time under the module lock, the answer
// held back until a change the request made is saved, and the CBOR reading
// and writing rules of the IAM payloads.

#include <util/vu_cbor.h>
#include <util/vu_string.h>

#include <velto_device.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vm_iam;
struct vm_iam_coap_handler;

typedef void (*vm_iam_coap_request_handler)(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);

// The answer a handler gave while it ran; it goes out once the state the
// request changed is saved, or is replaced by 5.00 when the save failed.
struct vm_iam_held_answer {
    bool present;
    uint16_t code;
    bool hasContentFormat;
    uint16_t contentFormat;
    uint8_t* payload;  // owned; a text answer keeps its terminator
    size_t length;
};

struct vm_iam_coap_handler {
    VeltoDevice* device;
    struct vm_iam* iam;
    VeltoDeviceFuture* future;
    VeltoDeviceListener* listener;
    VeltoDeviceCoapRequest* request;
    vm_iam_coap_request_handler handler;
    VeltoDeviceCoapMethod method;
    bool async;
    bool done;
    bool inHandler;
    struct vm_iam_held_answer held;
};

VeltoDeviceError vm_iam_coap_handler_init(struct vm_iam_coap_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam, VeltoDeviceCoapMethod method, const char** paths,
                                          vm_iam_coap_request_handler requestHandler);
void vm_iam_coap_handler_set_async(struct vm_iam_coap_handler* handler, bool async);
void vm_iam_coap_handler_request_done(struct vm_iam_coap_handler* handler);
void vm_iam_coap_handler_deinit(struct vm_iam_coap_handler* handler);

#define VM_IAM_CONTENT_FORMAT_CBOR 60

// A decoded request body: the payload and the head of its top-level item.
struct vm_iam_cbor_value {
    const uint8_t* data;
    size_t size;
};

enum {
    VM_IAM_CBOR_OK = 0,
    VM_IAM_CBOR_INVALID_CONTENT_FORMAT = 1,
    VM_IAM_CBOR_MISSING_PAYLOAD = 2,
    VM_IAM_CBOR_PARSE_ERROR = 3,
};
int vm_iam_cbor_decode_request(VeltoDeviceCoapRequest* request, struct vm_iam_cbor_value* value);
void vm_iam_coap_send_error(VeltoDeviceCoapRequest* request, int decodeResult);

// The handlers answer only through these (and vm_iam_coap_answer_cbor): while
// a handler runs its answer is held back (see vm_iam_held_answer); an
// asynchronous handler's later answer goes out at once. A null text sends no
// payload.
void vm_iam_coap_error(VeltoDeviceCoapRequest* request, uint16_t code, const char* text);
void vm_iam_coap_answer(VeltoDeviceCoapRequest* request, uint16_t code);

enum vm_iam_cbor_text_result {
    VM_IAM_CBOR_TEXT = 0,
    VM_IAM_CBOR_NULL = 1,  // the value is CBOR null: unset
    VM_IAM_CBOR_FAILED = 2,
    VM_IAM_CBOR_EMBEDDED_NUL = 3,  // a text with a NUL byte in it: refused, never cut short
};
// Texts shorter than 1024 bytes are copied into *out (free with vm_iam_free).
// A text with a NUL byte in it is not copied: as a C string it would be cut
// short and name something else than the client sent.
enum vm_iam_cbor_text_result vm_iam_cbor_decode_text(const struct vm_iam_cbor_value* value, char** out);
enum vm_iam_cbor_text_result vm_iam_cbor_decode_kv_text(const struct vm_iam_cbor_value* value, const char* key,
                                                        char** out);
bool vm_iam_cbor_decode_bool(const struct vm_iam_cbor_value* value, bool* out);
bool vm_iam_cbor_decode_string_set(const struct vm_iam_cbor_value* value, struct vu_string_set* out);

// Writes definite texts, unsigned integers, booleans and indefinite maps and
// arrays; without a buffer (or past its end) it only counts.
struct vm_iam_cbor_writer {
    uint8_t* buffer;
    size_t size;
    size_t used;
};
void vm_iam_cbor_writer_init(struct vm_iam_cbor_writer* writer, uint8_t* buffer, size_t size);
void vm_iam_cbor_write_map(struct vm_iam_cbor_writer* writer);
void vm_iam_cbor_write_array(struct vm_iam_cbor_writer* writer);
void vm_iam_cbor_write_end(struct vm_iam_cbor_writer* writer);
void vm_iam_cbor_write_text(struct vm_iam_cbor_writer* writer, const char* text);
void vm_iam_cbor_write_bool(struct vm_iam_cbor_writer* writer, bool value);
void vm_iam_cbor_write_uint(struct vm_iam_cbor_writer* writer, uint64_t value);
// The bytes the encoder wants when it ran with no (or too small a) buffer.
bool vm_iam_cbor_writer_fits(const struct vm_iam_cbor_writer* writer);

typedef void (*vm_iam_cbor_encoder)(struct vm_iam_cbor_writer* writer, void* context);
enum vm_iam_cbor_answer_result {
    VM_IAM_ANSWERED = 0,
    VM_IAM_NO_MEMORY = 1,  // nothing was answered
};
// Encodes twice (size, then bytes) and answers with the code, content format
// 60 and the payload; a payload the device refuses gives 5.00.
enum vm_iam_cbor_answer_result vm_iam_coap_answer_cbor(VeltoDeviceCoapRequest* request, uint16_t code,
                                                       vm_iam_cbor_encoder encoder, void* context);
