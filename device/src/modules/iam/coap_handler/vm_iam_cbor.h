#pragma once
// The CBOR of the IAM payloads: reading the texts, booleans and text sets
// the requests carry, and writing the maps and arrays of the answers.

#include <util/vu_cbor.h>
#include <util/vu_string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// A decoded request body: the payload and the head of its top-level item.
struct vm_iam_cbor_value {
    const uint8_t* data;
    size_t size;
};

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
