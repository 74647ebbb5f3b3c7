#pragma once
// The frame every IAM CoAP resource runs in: one listener and future per
// resource, one request handled at a time under the module lock, each
// resource described by a row that the frame runs (what it reads, its checks
// in order, its answer), and the answer held back until a change the
// request made is saved. A request whose change waits for its write is left
// to the saver (vm_iam_saver.h) with its answer, and its resource takes the
// next request meanwhile, so that changes from several clients can share a
// write.

#include "vm_iam_cbor.h"

#include <util/vu_string.h>

#include <velto_device.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vm_iam;
struct vm_iam_user;
struct vm_iam_coap_handler;

// What a resource reads before its checks run.
enum {
    VM_IAM_READS_USER = 1,         // the path parameter "user"
    VM_IAM_READS_FINGERPRINT = 2,  // the path parameter "fingerprint"
    VM_IAM_READS_KEY = 4,          // the path parameter "key"
    VM_IAM_READS_BODY = 8,         // the payload, decoded as CBOR
};

// One request on its way through its resource's row: what the frame read
// for it and what the checks found, for the checks after them and the
// answer. The frame frees what the call owns when the request's turn ends.
struct vm_iam_coap_call {
    struct vm_iam_coap_handler* handler;
    struct vm_iam* iam;
    VeltoDeviceCoapRequest* request;
    VeltoDeviceConnectionRef ref;
    // Path parameters; NULL when absent (or not read).
    const char* username;
    const char* fingerprint;
    const char* key;
    int decoded;  // vm_iam_cbor_decode_request's result
    struct vm_iam_cbor_value body;
    struct vm_iam_user* user;  // the user the request acts on, once a check found it

    // Read on first use (vm_iam_coap_call_text and friends), owned.
    bool textRead;
    enum vm_iam_cbor_text_result textResult;
    char* text;
    bool nameRead;
    enum vm_iam_cbor_text_result nameResult;
    char* name;
    bool clientFingerprintRead;
    char* clientFingerprint;

    // What single resources read, owned.
    char* fcmToken;
    char* fcmProjectId;
    struct vu_string_set categories;
    bool settingValue;  // the body of PUT iam/settings/{key}
};

// A check passes, or fails and the frame answers the row's refusal.
typedef bool (*vm_iam_coap_test)(struct vm_iam_coap_call* call);
struct vm_iam_coap_check {
    vm_iam_coap_test passes;
    uint16_t code;  // 0: the test answered its own refusal
    const char* text;  // NULL: no payload
};
#define VM_IAM_COAP_MAX_CHECKS 10

// A resource as a row. The checks run in the order given and the first that
// fails gives the answer; when all pass, the answer acts and answers.
struct vm_iam_coap_resource {
    VeltoDeviceCoapMethod method;
    const char* path[6];         // NULL-terminated; "{name}" is a parameter
    const char* action = NULL;   // the IAM action the access checks ask about; NULL: none
    unsigned reads = 0;          // VM_IAM_READS_*
    const char* member = NULL;   // the body map's member that holds the request's text; NULL: the body itself
    struct vm_iam_coap_check checks[VM_IAM_COAP_MAX_CHECKS];
    void (*answer)(struct vm_iam_coap_call* call);
    bool async = false;  // the answer may leave the request open and finish it later
};

// The answer a row gave while it ran; it goes out once the state the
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
    const struct vm_iam_coap_resource* resource;
    bool done;
    bool inHandler;
    struct vm_iam_held_answer held;
};

VeltoDeviceError vm_iam_coap_handler_init(struct vm_iam_coap_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam, const struct vm_iam_coap_resource* resource);
// An asynchronous resource finishes its request with this once it answered.
void vm_iam_coap_handler_request_done(struct vm_iam_coap_handler* handler);
void vm_iam_coap_handler_deinit(struct vm_iam_coap_handler* handler);

#define VM_IAM_CONTENT_FORMAT_CBOR 60

enum {
    VM_IAM_CBOR_OK = 0,
    VM_IAM_CBOR_INVALID_CONTENT_FORMAT = 1,
    VM_IAM_CBOR_MISSING_PAYLOAD = 2,
    VM_IAM_CBOR_PARSE_ERROR = 3,
};
int vm_iam_cbor_decode_request(VeltoDeviceCoapRequest* request, struct vm_iam_cbor_value* value);
void vm_iam_coap_send_error(VeltoDeviceCoapRequest* request, int decodeResult);

// Resources answer only through these (and the CBOR answers below): while
// a row runs its answer is held back (see vm_iam_held_answer); an
// asynchronous resource's later answer goes out at once. A null text sends
// no payload.
void vm_iam_coap_error(VeltoDeviceCoapRequest* request, uint16_t code, const char* text);
void vm_iam_coap_answer(VeltoDeviceCoapRequest* request, uint16_t code);

enum vm_iam_cbor_answer_result {
    VM_IAM_ANSWERED = 0,
    VM_IAM_NO_MEMORY = 1,  // nothing was answered
};
// Encodes twice (size, then bytes) and answers with the code, content format
// 60 and the payload; a payload the device refuses gives 5.00. Without memory
// for the payload nothing is answered, so the request is released unanswered
// (the few resources that leave it so call this one).
enum vm_iam_cbor_answer_result vm_iam_coap_answer_cbor(VeltoDeviceCoapRequest* request, uint16_t code,
                                                       vm_iam_cbor_encoder encoder, void* context);
// The same, but without memory for the payload the answer is 5.00
// "Insufficient resources".
void vm_iam_coap_answer_cbor_or_no_memory(VeltoDeviceCoapRequest* request, uint16_t code, vm_iam_cbor_encoder encoder,
                                          void* context);
