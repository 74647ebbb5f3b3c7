#pragma once
// A CBOR reader for bodies that come from the network: it never allocates,
// walks the bytes one item head at a time and refuses nesting deeper than the
// limit its caller sets, so a hostile body costs neither memory nor stack.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VU_CBOR_MAX_DEPTH 16

enum vu_cbor_type : uint8_t {
    VU_CBOR_UINT = 0,
    VU_CBOR_NEGINT = 1,  // value holds n for the number -1 - n
    VU_CBOR_BYTES = 2,   // definite: data and length
    VU_CBOR_TEXT = 3,
    VU_CBOR_BYTES_INDEF = 4,  // chunks follow until a break
    VU_CBOR_TEXT_INDEF = 5,
    VU_CBOR_ARRAY = 6,  // value holds the element count
    VU_CBOR_ARRAY_INDEF = 7,
    VU_CBOR_MAP = 8,  // value holds the pair count
    VU_CBOR_MAP_INDEF = 9,
    VU_CBOR_TAG = 10,  // one item follows
    VU_CBOR_FLOAT = 11,
    VU_CBOR_SIMPLE = 12,  // false, true, null, undefined
    VU_CBOR_BREAK = 13,
};

struct vu_cbor_item {
    uint8_t type;
    uint64_t value;
    const uint8_t* data;
    size_t length;
};

struct vu_cbor_reader {
    const uint8_t* data;
    size_t size;
    size_t position;
    uint8_t maxDepth;
};

// A map or array being walked.
struct vu_cbor_container {
    uint64_t remaining;  // items left (twice the pairs of a map) when definite
    bool indefinite;
};

void vu_cbor_reader_init(struct vu_cbor_reader* reader, const uint8_t* data, size_t size, uint8_t maxDepth);
bool vu_cbor_at_end(const struct vu_cbor_reader* reader);

// Reads one item head (with the bytes of a definite string); false on
// malformed or truncated input.
bool vu_cbor_read_item(struct vu_cbor_reader* reader, struct vu_cbor_item* item);

// Skips the rest of the value whose head was just read, within the depth limit
// (the value itself counts as depth 1 when it is a container or a tag).
bool vu_cbor_skip_rest(struct vu_cbor_reader* reader, const struct vu_cbor_item* head);

// Starts walking the container whose head was just read (an array or a map).
bool vu_cbor_enter(const struct vu_cbor_item* head, struct vu_cbor_container* container);
// True when another item of the container follows; consumes the break of an
// indefinite container. False at the end and on malformed input (*ok says which).
bool vu_cbor_container_next(struct vu_cbor_reader* reader, struct vu_cbor_container* container, bool* ok);

// The whole text or byte string whose head was just read, definite or
// chunked. The size is measured without moving the reader; the copy moves it
// past the string. Both fail on a chunk of another type.
bool vu_cbor_string_size(const struct vu_cbor_reader* reader, const struct vu_cbor_item* head, size_t* size);
bool vu_cbor_string_copy(struct vu_cbor_reader* reader, const struct vu_cbor_item* head, uint8_t* out,
                         size_t capacity, size_t* length);
bool vu_cbor_is_text(const struct vu_cbor_item* item);
bool vu_cbor_is_bytes(const struct vu_cbor_item* item);
// A definite text string equal to the NUL-terminated text.
bool vu_cbor_text_equals(const struct vu_cbor_item* item, const char* text);
