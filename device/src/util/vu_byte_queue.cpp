/*
 * Keeps a singly linked queue in which each entry is one allocation: the entry's header, the
 * owner's record, then a copy of the bytes. Pushes link at either end and add to the counts; both
 * pops unlink first and then go through release, which lowers the counts and frees the block. Head
 * and tail are null together, and the pushes and pops keep it so.
 */
#include "vu_byte_queue.h"

#include <string.h>

// The record starts aligned for any field, and so do the bytes.
static size_t aligned(size_t n)
{
    const size_t a = sizeof(max_align_t);
    // Rounds up to a multiple of a: with a of 32, 0 stays 0, 1 becomes 32 and 33 becomes 64.
    return (n + a - 1) / a * a;
}

void vu_byte_queue_init(struct vu_byte_queue* queue, size_t extra, const struct vp_allocator* allocator)
{
    memset(queue, 0, sizeof(*queue));
    queue->extra = aligned(extra);
    // Without an allocator the hooks stay null, and each push then returns NULL.
    if (allocator != NULL) {
        queue->allocator = *allocator;
    }
}

void vu_byte_queue_clear(struct vu_byte_queue* queue)
{
    while (queue->head != NULL) {
        vu_byte_queue_pop_front(queue);
    }
}

bool vu_byte_queue_empty(const struct vu_byte_queue* queue)
{
    return queue->head == NULL;
}

struct vu_byte_queue_entry* vu_byte_queue_push(struct vu_byte_queue* queue, bool front, const uint8_t* data,
                                               size_t length)
{
    struct vu_byte_queue_entry* entry = (struct vu_byte_queue_entry*)vu_allocator_calloc(
        &queue->allocator, 1, aligned(sizeof(struct vu_byte_queue_entry)) + queue->extra + length);
    if (entry == NULL) {
        return NULL;
    }
    entry->length = length;
    // An empty string may come with a null pointer, which must not reach memcpy.
    if (length > 0) {
        memcpy(vu_byte_queue_data(queue, entry), data, length);
    }
    if (front) {
        entry->next = queue->head;
        queue->head = entry;
        if (queue->tail == NULL) {
            queue->tail = entry;
        }
    } else {
        if (queue->tail != NULL) {
            queue->tail->next = entry;
        } else {
            queue->head = entry;
        }
        queue->tail = entry;
    }
    queue->count++;
    queue->bytes += length;
    return entry;
}

void* vu_byte_queue_record(const struct vu_byte_queue*, struct vu_byte_queue_entry* entry)
{
    return (uint8_t*)entry + aligned(sizeof(struct vu_byte_queue_entry));
}

uint8_t* vu_byte_queue_data(const struct vu_byte_queue* queue, struct vu_byte_queue_entry* entry)
{
    return (uint8_t*)vu_byte_queue_record(queue, entry) + queue->extra;
}

static void release(struct vu_byte_queue* queue, struct vu_byte_queue_entry* entry)
{
    queue->count--;
    // The length has to be read before the entry is freed.
    queue->bytes -= entry->length;
    vu_allocator_free(&queue->allocator, entry);
}

void vu_byte_queue_pop_front(struct vu_byte_queue* queue)
{
    struct vu_byte_queue_entry* entry = queue->head;
    if (entry == NULL) {
        return;
    }
    queue->head = entry->next;
    if (queue->head == NULL) {
        queue->tail = NULL;
    }
    release(queue, entry);
}

void vu_byte_queue_pop_back(struct vu_byte_queue* queue)
{
    // Entries have no link backwards, so the one before the last is found by walking from the
    // head; the cost grows with the queue.
    struct vu_byte_queue_entry* before = NULL;
    struct vu_byte_queue_entry* entry = queue->head;
    if (entry == NULL) {
        return;
    }
    while (entry->next != NULL) {
        before = entry;
        entry = entry->next;
    }
    if (before != NULL) {
        before->next = NULL;
    } else {
        queue->head = NULL;
    }
    queue->tail = before;
    release(queue, entry);
}
