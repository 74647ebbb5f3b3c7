/*
 * Elements are raw bytes in one contiguous block that doubles when full, taken from and returned
 * to the allocator copied in at init. Values are copied in and out with memcpy, so whatever they
 * point to remains the caller's to release. The iterator functions are an index over the same
 * block and rely on vu_vector_reference for their bounds check.
 */
#include "vu_vector.h"

#include <stdint.h>
#include <string.h>

void* vu_allocator_calloc(const struct vp_allocator* allocator, size_t count, size_t size)
{
    // A missing calloc looks like running out of memory, so callers need only one failure path.
    if (allocator == NULL || allocator->calloc == NULL) {
        return NULL;
    }
    return allocator->calloc(count, size);
}

void vu_allocator_free(const struct vp_allocator* allocator, void* pointer)
{
    if (allocator == NULL || allocator->free == NULL) {
        return;
    }
    allocator->free(pointer);
}

void vu_vector_init(struct vu_vector* vector, size_t elementSize, const struct vp_allocator* allocator)
{
    vector->elements = NULL;
    vector->capacity = 0;
    vector->used = 0;
    vector->elementSize = elementSize;
    vector->allocator = *allocator;
}

void vu_vector_deinit(struct vu_vector* vector)
{
    vu_allocator_free(&vector->allocator, vector->elements);
    vector->elements = NULL;
    vector->capacity = 0;
    vector->used = 0;
    vector->elementSize = 0;
}

bool vu_vector_push_back(struct vu_vector* vector, const void* element)
{
    // Capacity goes 0, 1, 2, 4, 8: a fifth push finds used and capacity both 4 and moves to a
    // block of 8. Pointers from vu_vector_reference go stale at that moment.
    if (vector->used == vector->capacity) {
        size_t newCapacity = vector->capacity == 0 ? 1 : vector->capacity * 2;
        // A doubled count with its top bit set turns negative as intptr_t; the division below
        // catches a byte size that would wrap. Either way the vector is left as it was.
        if ((intptr_t)vector->capacity < 0 || (intptr_t)newCapacity < 0) {
            return false;
        }
        if (vector->elementSize != 0 && newCapacity > SIZE_MAX / vector->elementSize) {
            return false;
        }
        void* block = vu_allocator_calloc(&vector->allocator, newCapacity, vector->elementSize);
        if (block == NULL) {
            return false;
        }
        if (vector->elements != NULL) {
            memcpy(block, vector->elements, vector->used * vector->elementSize);
            vu_allocator_free(&vector->allocator, vector->elements);
        }
        vector->elements = block;
        vector->capacity = newCapacity;
    }
    memcpy((uint8_t*)vector->elements + vector->used * vector->elementSize, element, vector->elementSize);
    vector->used++;
    return true;
}

void vu_vector_erase(struct vu_vector* vector, size_t index)
{
    if (index >= vector->used) {
        return;
    }
    uint8_t* base = (uint8_t*)vector->elements;
    // The ranges overlap, hence memmove. Erasing index 1 of 4 moves two elements down; erasing the
    // last moves zero bytes.
    memmove(base + index * vector->elementSize, base + (index + 1) * vector->elementSize,
            (vector->used - index - 1) * vector->elementSize);
    vector->used--;
}

void vu_vector_clear(struct vu_vector* vector)
{
    vector->used = 0;
}

bool vu_vector_empty(const struct vu_vector* vector)
{
    return vector->used == 0;
}

size_t vu_vector_size(const struct vu_vector* vector)
{
    return vector->used;
}

void* vu_vector_reference(struct vu_vector* vector, size_t index)
{
    if (vector->elements == NULL || index >= vector->used) {
        return NULL;
    }
    return (uint8_t*)vector->elements + index * vector->elementSize;
}

struct vu_vector_iterator vu_vector_begin(struct vu_vector* vector)
{
    struct vu_vector_iterator it = {vector, 0};
    return it;
}

void vu_vector_next(struct vu_vector_iterator* iterator)
{
    iterator->index++;
}

bool vu_vector_is_end(const struct vu_vector_iterator* iterator)
{
    // Reads used afresh, so after an erase at the current index the iterator already stands on the
    // following element.
    return iterator->index >= iterator->vector->used;
}

void vu_vector_get_element(const struct vu_vector_iterator* iterator, void* out)
{
    // Past the end, out is left untouched.
    void* element = vu_vector_get_element_ptr(iterator);
    if (element != NULL) {
        memcpy(out, element, iterator->vector->elementSize);
    }
}

void* vu_vector_get_element_ptr(const struct vu_vector_iterator* iterator)
{
    return vu_vector_reference(iterator->vector, iterator->index);
}
