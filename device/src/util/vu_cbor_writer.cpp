/*
 * Encodes CBOR items by appending their bytes through put, which copies them while they fit and
 * advances length in either case. The same sequence of calls can therefore measure an answer and
 * then write it. Maps and arrays are opened by one byte and stay open until the caller writes a
 * break. Nesting and the pairing of keys with values are not tracked, so the caller must keep them
 * right.
 */
#include "vu_cbor_writer.h"

#include <string.h>

static const uint8_t MAJOR_UINT = 0;
static const uint8_t MAJOR_BYTES = 2;
static const uint8_t MAJOR_TEXT = 3;
// These bytes join a major type to the low bits 31, meaning indefinite: array 4 gives 0x80 | 0x1F
// = 0x9F, map 5 gives 0xBF, and 7 gives the break.
static const uint8_t INDEF_ARRAY = 0x9F;
static const uint8_t INDEF_MAP = 0xBF;
static const uint8_t BREAK = 0xFF;

static void put(struct vu_cbor_writer* writer, const uint8_t* bytes, size_t count)
{
    // Comparing count with the room left avoids an overflowing sum, and the test before it keeps
    // that subtraction from wrapping.
    if (writer->buffer != nullptr && writer->length <= writer->capacity &&
        count <= writer->capacity - writer->length) {
        memcpy(writer->buffer + writer->length, bytes, count);
    } else {
        // Once something did not fit, nothing after it is written either,
        // so the buffer never holds a gap.
        writer->capacity = writer->length < writer->capacity ? writer->length : writer->capacity;
    }
    writer->length += count;
}

// The head of an item: major type and argument in the shortest form.
static void put_head(struct vu_cbor_writer* writer, uint8_t major, uint64_t value)
{
    uint8_t head[9];
    size_t n = 0;
    uint8_t type = (uint8_t)(major << 5);
    if (value < 24) {
        head[n++] = (uint8_t)(type | value);
    } else {
        int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFull ? 4 : 8;
        // The low five bits say how many argument bytes follow, high byte first. A text length of
        // 300 needs two, so the head is 0x79 0x01 0x2C.
        head[n++] = (uint8_t)(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
        for (int i = bytes - 1; i >= 0; i--) {
            head[n++] = (uint8_t)(value >> (8 * i));
        }
    }
    put(writer, head, n);
}

void vu_cbor_writer_init(struct vu_cbor_writer* writer, uint8_t* buffer, size_t capacity)
{
    writer->buffer = buffer;
    // A capacity of 0 makes the counting pass report its whole length as extra bytes needed.
    writer->capacity = buffer != nullptr ? capacity : 0;
    writer->length = 0;
}

void vu_cbor_write_uint(struct vu_cbor_writer* writer, uint64_t value)
{
    put_head(writer, MAJOR_UINT, value);
}

bool vu_cbor_write_text(struct vu_cbor_writer* writer, const char* text)
{
    if (text == nullptr) {
        return false;
    }
    size_t length = strlen(text);
    put_head(writer, MAJOR_TEXT, length);
    put(writer, (const uint8_t*)text, length);
    return true;
}

void vu_cbor_write_bytes(struct vu_cbor_writer* writer, const uint8_t* bytes, size_t length)
{
    put_head(writer, MAJOR_BYTES, length);
    put(writer, bytes, length);
}

void vu_cbor_write_indef_map_start(struct vu_cbor_writer* writer)
{
    put(writer, &INDEF_MAP, 1);
}

void vu_cbor_write_indef_array_start(struct vu_cbor_writer* writer)
{
    put(writer, &INDEF_ARRAY, 1);
}

void vu_cbor_write_break(struct vu_cbor_writer* writer)
{
    put(writer, &BREAK, 1);
}

size_t vu_cbor_writer_extra_bytes_needed(const struct vu_cbor_writer* writer)
{
    // put may have lowered capacity, so a refused write counts in full: with capacity 10 and 8
    // bytes written, refusing 4 more gives 12 - 8 = 4.
    return writer->length > writer->capacity ? writer->length - writer->capacity : 0;
}
