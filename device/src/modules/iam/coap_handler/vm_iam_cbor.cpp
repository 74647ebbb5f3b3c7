/*
 * Reads single values out of a CBOR payload and writes CBOR into a caller's buffer. Every decoder
 * starts a new reader at the payload's first byte, so decoders can be called in any order on the
 * same value, and what follows the part they need is not examined. Texts come out as heap copies
 * through one shared routine. The writer goes on counting when its buffer is missing or full, so
 * the same encoder can run once to learn the size from `used` and again to fill a buffer of that
 * size.
 */
#include "vm_iam_cbor.h"

#include <platform/vp_allocator.h>

#include <string.h>

// Exclusive limit in bytes: a text of 1023 is accepted and one of 1024 fails, which bounds the
// allocation to 1024 with the terminator.
static const size_t kMaxText = 1024;

static bool is_null(const struct vu_cbor_item* item)
{
    return item->type == VU_CBOR_SIMPLE && item->value == 22;
}

// The text whose head was just read.
static enum vm_iam_cbor_text_result read_text(struct vu_cbor_reader* reader, const struct vu_cbor_item* head,
                                              char** out)
{
    // Only null and a good text write *out; on the two refusals it keeps whatever the caller had
    // in it.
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
    // Searches the copied bytes only, as the terminator behind them would match every time.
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

// Returns at the first key that matches, so a duplicate further on is not read. With {"A": null},
// asking for "A" gives VM_IAM_CBOR_NULL, while asking for "B" gives VM_IAM_CBOR_FAILED.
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
        // Key and value are each a step of the container, so one pass of the loop takes two; a map
        // that ends after a key fails here.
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
    // Reached both for a map without the key and for a broken one, so `ok` is not consulted.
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

// Adds to the set as it reads and takes nothing back: ["a", 1] returns false with "a" already
// added. A null element fails too.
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
    // The loop ends at the end of the array and on malformed input alike; `ok` tells which it was.
    return ok;
}

void vm_iam_cbor_writer_init(struct vm_iam_cbor_writer* writer, uint8_t* buffer, size_t size)
{
    writer->buffer = buffer;
    writer->size = size;
    writer->used = 0;
}

// Copies a piece whole or not at all, but always counts it. With size 4 and used 3, a piece of 2
// bytes writes nothing and moves used to 5; from then on no later piece fits either, so no gap is
// left between written pieces.
static void put(struct vm_iam_cbor_writer* writer, const uint8_t* bytes, size_t count)
{
    if (writer->buffer != NULL && writer->used + count <= writer->size) {
        memcpy(writer->buffer + writer->used, bytes, count);
    }
    writer->used += count;
}

// The major type takes the top three bits; the low five hold a value below 24, or 24 to 27 for an
// argument of 1, 2, 4 or 8 bytes, highest byte first. Major 3 with 300 gives 0x79 0x01 0x2C.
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

// Closes the innermost open map or array. The writer tracks no nesting, so each opening needs its
// own call.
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
    // Simple values 21 and 20 under major type 7, the two that vm_iam_cbor_decode_bool accepts.
    const uint8_t b = value ? 0xF5 : 0xF4;
    put(writer, &b, 1);
}

void vm_iam_cbor_write_uint(struct vm_iam_cbor_writer* writer, uint64_t value)
{
    put_head(writer, 0, value);
}

// False after a pass without a buffer, whatever was counted.
bool vm_iam_cbor_writer_fits(const struct vm_iam_cbor_writer* writer)
{
    return writer->buffer != NULL && writer->used <= writer->size;
}
