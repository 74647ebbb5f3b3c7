/*
 * Reads CBOR item by item from the caller's buffer, using libcbor's streaming decoder and no heap
 * memory of its own. Each read hands the decoder a table of callbacks; the one that fires fills
 * the item, and the reader's position moves past the bytes used. Strings of known length point
 * into the caller's buffer, which must outlive them. For arrays, maps, tags and chunked strings
 * only the head is read, and the content has to be walked, copied or skipped before the next
 * sibling can be read.
 */
#include "vu_cbor.h"

#include <cbor.h>

#include <string.h>

namespace {

// Carries the item through the decoder's untyped context pointer. The flag stays false when a
// decode ends without reaching a callback of this table, and the read is then refused.
struct decode_context {
    struct vu_cbor_item* item;
    bool set;
};

decode_context* ctx(void* context)
{
    return static_cast<decode_context*>(context);
}

void set_value(void* context, uint8_t type, uint64_t value)
{
    ctx(context)->item->type = type;
    ctx(context)->item->value = value;
    ctx(context)->set = true;
}

void on_uint8(void* c, uint8_t v) { set_value(c, VU_CBOR_UINT, v); }
void on_uint16(void* c, uint16_t v) { set_value(c, VU_CBOR_UINT, v); }
void on_uint32(void* c, uint32_t v) { set_value(c, VU_CBOR_UINT, v); }
void on_uint64(void* c, uint64_t v) { set_value(c, VU_CBOR_UINT, v); }
// A negative integer keeps its encoded argument n, which stands for -1 - n: the bytes 38 63 give
// 99, meaning -100.
void on_negint8(void* c, uint8_t v) { set_value(c, VU_CBOR_NEGINT, v); }
void on_negint16(void* c, uint16_t v) { set_value(c, VU_CBOR_NEGINT, v); }
void on_negint32(void* c, uint32_t v) { set_value(c, VU_CBOR_NEGINT, v); }
void on_negint64(void* c, uint64_t v) { set_value(c, VU_CBOR_NEGINT, v); }

void set_string(void* context, uint8_t type, cbor_data data, size_t length)
{
    set_value(context, type, length);
    // Nothing is copied; the pointer goes into the buffer being decoded.
    ctx(context)->item->data = data;
    ctx(context)->item->length = length;
}

void on_bytes(void* c, cbor_data d, size_t n) { set_string(c, VU_CBOR_BYTES, d, n); }
void on_text(void* c, cbor_data d, size_t n) { set_string(c, VU_CBOR_TEXT, d, n); }
// A chunked string has no length at its head; the total is known only once its chunks have been
// walked.
void on_bytes_start(void* c) { set_value(c, VU_CBOR_BYTES_INDEF, 0); }
void on_text_start(void* c) { set_value(c, VU_CBOR_TEXT_INDEF, 0); }
void on_array(void* c, size_t n) { set_value(c, VU_CBOR_ARRAY, n); }
void on_array_indef(void* c) { set_value(c, VU_CBOR_ARRAY_INDEF, 0); }
void on_map(void* c, size_t n) { set_value(c, VU_CBOR_MAP, n); }
void on_map_indef(void* c) { set_value(c, VU_CBOR_MAP_INDEF, 0); }
void on_tag(void* c, uint64_t v) { set_value(c, VU_CBOR_TAG, v); }
// Floats are recognised so that they can be skipped, but their value is not kept.
void on_float(void* c, float) { set_value(c, VU_CBOR_FLOAT, 0); }
void on_double(void* c, double) { set_value(c, VU_CBOR_FLOAT, 0); }
// Simple values carry their CBOR numbers: 20 false, 21 true, 22 null and 23 undefined.
void on_null(void* c) { set_value(c, VU_CBOR_SIMPLE, 22); }
void on_undefined(void* c) { set_value(c, VU_CBOR_SIMPLE, 23); }
void on_boolean(void* c, bool v) { set_value(c, VU_CBOR_SIMPLE, v ? 21 : 20); }
void on_break(void* c) { set_value(c, VU_CBOR_BREAK, 0); }

struct cbor_callbacks make_callbacks()
{
    // Starting from libcbor's empty set leaves no callback pointer null, even one that is not
    // assigned below.
    struct cbor_callbacks cb = cbor_empty_callbacks;
    cb.uint8 = &on_uint8;
    cb.uint16 = &on_uint16;
    cb.uint32 = &on_uint32;
    cb.uint64 = &on_uint64;
    cb.negint8 = &on_negint8;
    cb.negint16 = &on_negint16;
    cb.negint32 = &on_negint32;
    cb.negint64 = &on_negint64;
    cb.byte_string = &on_bytes;
    cb.byte_string_start = &on_bytes_start;
    cb.string = &on_text;
    cb.string_start = &on_text_start;
    cb.array_start = &on_array;
    cb.indef_array_start = &on_array_indef;
    cb.map_start = &on_map;
    cb.indef_map_start = &on_map_indef;
    cb.tag = &on_tag;
    cb.float2 = &on_float;
    cb.float4 = &on_float;
    cb.float8 = &on_double;
    cb.null = &on_null;
    cb.undefined = &on_undefined;
    cb.boolean = &on_boolean;
    cb.indef_break = &on_break;
    return cb;
}

const struct cbor_callbacks callbacks = make_callbacks();

// The smaller of the reader's limit and the fixed maximum, because vu_cbor_skip_rest has only
// VU_CBOR_MAX_DEPTH slots on its stack.
uint8_t depth_limit(const struct vu_cbor_reader* reader)
{
    return reader->maxDepth < VU_CBOR_MAX_DEPTH ? reader->maxDepth : (uint8_t)VU_CBOR_MAX_DEPTH;
}

bool is_string_start(uint8_t type)
{
    return type == VU_CBOR_BYTES_INDEF || type == VU_CBOR_TEXT_INDEF;
}

// Walks the chunks of an indefinite string up to its break.
bool walk_chunks(struct vu_cbor_reader* reader, uint8_t chunkType, uint8_t* out, size_t capacity, size_t* total)
{
    *total = 0;
    for (;;) {
        struct vu_cbor_item chunk;
        if (!vu_cbor_read_item(reader, &chunk)) {
            return false;
        }
        // The break has been read by now, so the reader stands just behind the whole string.
        if (chunk.type == VU_CBOR_BREAK) {
            return true;
        }
        // Chunks must be strings of known length and of the outer type, which also rules out a
        // chunked string within another. The second test keeps the total from wrapping around.
        if (chunk.type != chunkType || chunk.length > SIZE_MAX - *total) {
            return false;
        }
        if (out != nullptr) {
            // The total never exceeds the capacity here, so the subtraction cannot wrap. With room
            // for 5 and 3 used, a chunk of 2 fits and one of 3 is refused.
            if (chunk.length > capacity - *total) {
                return false;
            }
            if (chunk.length > 0) {
                memcpy(out + *total, chunk.data, chunk.length);
            }
        }
        *total += chunk.length;
    }
}

// The container a head opens, if any.
bool container_of(const struct vu_cbor_item* head, struct vu_cbor_container* container)
{
    switch (head->type) {
        case VU_CBOR_ARRAY: *container = {head->value, false}; return true;
        case VU_CBOR_ARRAY_INDEF:
        case VU_CBOR_MAP_INDEF: *container = {0, true}; return true;
        // A map counts pairs, but the walk counts items, so the head a2 gives 4. A count too large
        // to double is held at the maximum.
        case VU_CBOR_MAP:
            *container = {head->value > UINT64_MAX / 2 ? UINT64_MAX : head->value * 2, false};
            return true;
        // A tag is treated as a container of one item, so chains of tags run into the depth limit
        // as well.
        case VU_CBOR_TAG: *container = {1, false}; return true;
        default: return false;
    }
}

}  // namespace

void vu_cbor_reader_init(struct vu_cbor_reader* reader, const uint8_t* data, size_t size, uint8_t maxDepth)
{
    reader->data = data;
    // Null data counts as an empty buffer whatever size is given.
    reader->size = data != nullptr ? size : 0;
    reader->position = 0;
    reader->maxDepth = maxDepth;
}

bool vu_cbor_at_end(const struct vu_cbor_reader* reader)
{
    return reader->position >= reader->size;
}

bool vu_cbor_read_item(struct vu_cbor_reader* reader, struct vu_cbor_item* item)
{
    if (vu_cbor_at_end(reader)) {
        return false;
    }
    // Clearing first leaves data null and length zero for items that are not strings.
    memset(item, 0, sizeof(*item));
    decode_context context = {item, false};
    struct cbor_decoder_result result = cbor_stream_decode(reader->data + reader->position,
                                                           reader->size - reader->position, &callbacks, &context);
    // Covers malformed bytes as well as an item cut off by the end of the data. The position is
    // moved only after this test, so a failed read leaves the reader where it was.
    if (result.status != CBOR_DECODER_FINISHED || !context.set || result.read == 0 ||
        result.read > reader->size - reader->position) {
        return false;
    }
    reader->position += result.read;
    return true;
}

bool vu_cbor_enter(const struct vu_cbor_item* head, struct vu_cbor_container* container)
{
    // The caller reads a tag's content simply with the next vu_cbor_read_item, so there is nothing
    // to enter.
    if (head->type == VU_CBOR_TAG) {
        return false;
    }
    return container_of(head, container);
}

// True means that one more item is due, and the caller must consume it whole, content included,
// before calling again. False with ok set is the regular end; false with ok cleared means the data
// ran out before the break.
bool vu_cbor_container_next(struct vu_cbor_reader* reader, struct vu_cbor_container* container, bool* ok)
{
    *ok = true;
    if (!container->indefinite) {
        if (container->remaining == 0) {
            return false;
        }
        container->remaining--;
        return true;
    }
    if (vu_cbor_at_end(reader)) {
        *ok = false;
        return false;
    }
    // The break is recognised by its byte without decoding and is stepped over, so the reader ends
    // up behind the container.
    if (reader->data[reader->position] == 0xFF) {
        reader->position++;
        return false;
    }
    return true;
}

bool vu_cbor_skip_rest(struct vu_cbor_reader* reader, const struct vu_cbor_item* head)
{
    size_t ignored = 0;
    if (is_string_start(head->type)) {
        return walk_chunks(reader, head->type == VU_CBOR_BYTES_INDEF ? VU_CBOR_BYTES : VU_CBOR_TEXT, nullptr, 0,
                           &ignored);
    }
    // An explicit stack instead of recursion keeps the memory used the same however deeply the
    // input nests.
    struct vu_cbor_container stack[VU_CBOR_MAX_DEPTH];
    uint8_t limit = depth_limit(reader);
    size_t depth = 0;
    if (head->type == VU_CBOR_BREAK) {
        return false;
    }
    // Scalars and strings of known length were consumed whole with their head, so nothing is left
    // to skip.
    if (!container_of(head, &stack[0])) {
        return true;
    }
    if (limit < 1) {
        return false;
    }
    depth = 1;
    while (depth > 0) {
        bool ok = true;
        if (!vu_cbor_container_next(reader, &stack[depth - 1], &ok)) {
            if (!ok) {
                return false;
            }
            // This container is finished, and the walk goes on in the one around it.
            depth--;
            continue;
        }
        struct vu_cbor_item item;
        // The break of an indefinite container is taken by vu_cbor_container_next, so one that
        // turns up here stands in place of an item, as in 82 ff 01.
        if (!vu_cbor_read_item(reader, &item) || item.type == VU_CBOR_BREAK) {
            return false;
        }
        // Chunked strings are walked on the spot and take no level.
        if (is_string_start(item.type)) {
            if (!walk_chunks(reader, item.type == VU_CBOR_BYTES_INDEF ? VU_CBOR_BYTES : VU_CBOR_TEXT, nullptr, 0,
                             &ignored)) {
                return false;
            }
            continue;
        }
        struct vu_cbor_container inner;
        if (container_of(&item, &inner)) {
            // Checked before the push, so the index stays within the stack. For 81 81 01 with a
            // limit of 1, the outer array fills the only level and the inner one is refused.
            if (depth >= limit) {
                return false;
            }
            stack[depth++] = inner;
        }
    }
    return true;
}

bool vu_cbor_is_text(const struct vu_cbor_item* item)
{
    return item->type == VU_CBOR_TEXT || item->type == VU_CBOR_TEXT_INDEF;
}

bool vu_cbor_is_bytes(const struct vu_cbor_item* item)
{
    return item->type == VU_CBOR_BYTES || item->type == VU_CBOR_BYTES_INDEF;
}

bool vu_cbor_string_size(const struct vu_cbor_reader* reader, const struct vu_cbor_item* head, size_t* size)
{
    if (head->type == VU_CBOR_BYTES || head->type == VU_CBOR_TEXT) {
        *size = head->length;
        return true;
    }
    if (!is_string_start(head->type)) {
        return false;
    }
    // The walk moves a copy, so the caller's reader still stands before the first chunk and can be
    // used for the copying.
    struct vu_cbor_reader copy = *reader;
    return walk_chunks(&copy, head->type == VU_CBOR_BYTES_INDEF ? VU_CBOR_BYTES : VU_CBOR_TEXT, nullptr, 0, size);
}

bool vu_cbor_string_copy(struct vu_cbor_reader* reader, const struct vu_cbor_item* head, uint8_t* out,
                         size_t capacity, size_t* length)
{
    // The reader is not moved for a string of known length, since reading its head already passed
    // the bytes.
    if (head->type == VU_CBOR_BYTES || head->type == VU_CBOR_TEXT) {
        if (head->length > capacity) {
            return false;
        }
        if (head->length > 0) {
            memcpy(out, head->data, head->length);
        }
        *length = head->length;
        return true;
    }
    if (!is_string_start(head->type)) {
        return false;
    }
    // On success the reader is behind the break. When the room runs out it stays among the chunks,
    // with the earlier ones already written to out.
    return walk_chunks(reader, head->type == VU_CBOR_BYTES_INDEF ? VU_CBOR_BYTES : VU_CBOR_TEXT, out, capacity,
                       length);
}

bool vu_cbor_text_equals(const struct vu_cbor_item* item, const char* text)
{
    size_t n = strlen(text);
    // Chunked text never matches, even with the same content, because its head holds no bytes to
    // compare.
    return item->type == VU_CBOR_TEXT && item->length == n && (n == 0 || memcmp(item->data, text, n) == 0);
}
