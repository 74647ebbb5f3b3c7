#pragma once

#include <platform/vp_types.h>

// NULL when the record has no calloc; the free does nothing without a free hook.
void* vu_allocator_calloc(const struct vp_allocator* allocator, size_t count, size_t size);
void vu_allocator_free(const struct vp_allocator* allocator, void* pointer);
