#pragma once
// A queue of byte strings copied in, for datagrams that wait for a socket:
// in order, counted in entries and in bytes so that its owner can bound
// both. Each entry may carry a record of the owner's (`extra` bytes, the
// same for every entry of a queue) in front of its bytes.

#include "vu_allocator.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vu_byte_queue_entry {
    struct vu_byte_queue_entry* next;
    size_t length;
    // `extra` bytes of the owner's record, then the bytes, follow.
};

struct vu_byte_queue {
    struct vu_byte_queue_entry* head;
    struct vu_byte_queue_entry* tail;
    size_t count;
    size_t bytes;  // of the strings, not of the records
    size_t extra;
    struct vp_allocator allocator;
};

void vu_byte_queue_init(struct vu_byte_queue* queue, size_t extra, const struct vp_allocator* allocator);
// Frees every entry.
void vu_byte_queue_clear(struct vu_byte_queue* queue);
bool vu_byte_queue_empty(const struct vu_byte_queue* queue);
// Copies the bytes into a new entry at the back or, with `front`, at the
// front; its record is zeroed. NULL when there is no memory.
struct vu_byte_queue_entry* vu_byte_queue_push(struct vu_byte_queue* queue, bool front, const uint8_t* data,
                                               size_t length);
// The owner's record of an entry, and its bytes.
void* vu_byte_queue_record(const struct vu_byte_queue* queue, struct vu_byte_queue_entry* entry);
uint8_t* vu_byte_queue_data(const struct vu_byte_queue* queue, struct vu_byte_queue_entry* entry);
// Frees the entry at the front, or the one at the back; nothing when empty.
void vu_byte_queue_pop_front(struct vu_byte_queue* queue);
void vu_byte_queue_pop_back(struct vu_byte_queue* queue);
