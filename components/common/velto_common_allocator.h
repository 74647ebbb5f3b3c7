#pragma once
// Allocator hooks of the protocol engines; the embedding code decides where
// their memory comes from.

#include <cstddef>

typedef void* (*velto_common_calloc_fn)(size_t count, size_t size);
typedef void (*velto_common_free_fn)(void* block);

struct velto_common_allocator {
    velto_common_calloc_fn calloc;
    velto_common_free_fn free;
};

// Zeroed memory from the record's calloc hook, or null when it has none.
void* velto_common_allocator_calloc(const struct velto_common_allocator* allocator, size_t count,
                                    size_t size);

// Releases through the record's free hook; no-op when it has none.
void velto_common_allocator_free(const struct velto_common_allocator* allocator, void* block);

// Process-wide record with the C runtime's calloc and free.
const struct velto_common_allocator* velto_common_default_allocator(void);
