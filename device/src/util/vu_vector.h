/*
 * Declares a type-erased array and its iterator: init fixes the element size and the allocator,
 * push_back copies that many bytes in, and deinit gives the block back.
 */
#pragma once
// Growable array of fixed-size elements stored by value.

#include "vu_allocator.h"

#include <stdbool.h>

struct vu_vector {
    void* elements;
    // Counted in elements, not bytes; used never exceeds it.
    size_t capacity;
    size_t used;
    size_t elementSize;
    struct vp_allocator allocator;
};

// Refers to the vector and not to an element, so it survives a reallocation but not the vector
// itself.
struct vu_vector_iterator {
    struct vu_vector* vector;
    size_t index;
};

void vu_vector_init(struct vu_vector* vector, size_t elementSize, const struct vp_allocator* allocator);
void vu_vector_deinit(struct vu_vector* vector);
bool vu_vector_push_back(struct vu_vector* vector, const void* element);
void vu_vector_erase(struct vu_vector* vector, size_t index);
void vu_vector_clear(struct vu_vector* vector);
bool vu_vector_empty(const struct vu_vector* vector);
size_t vu_vector_size(const struct vu_vector* vector);
void* vu_vector_reference(struct vu_vector* vector, size_t index);

struct vu_vector_iterator vu_vector_begin(struct vu_vector* vector);
void vu_vector_next(struct vu_vector_iterator* iterator);
bool vu_vector_is_end(const struct vu_vector_iterator* iterator);
void vu_vector_get_element(const struct vu_vector_iterator* iterator, void* out);
void* vu_vector_get_element_ptr(const struct vu_vector_iterator* iterator);
