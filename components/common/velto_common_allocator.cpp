/*
 * Forwards allocation and release to the hooks of a record, treating a null record like one
 * without the hook. Callers must therefore handle a null block, and a block whose record lacks a
 * free hook stays allocated.
 */
#include "velto_common_allocator.h"

#include <cstdlib>

void* velto_common_allocator_calloc(const struct velto_common_allocator* allocator, size_t count,
                                    size_t size)
{
    if (allocator == nullptr || allocator->calloc == nullptr) {
        return nullptr;
    }
    return allocator->calloc(count, size);
}

void velto_common_allocator_free(const struct velto_common_allocator* allocator, void* block)
{
    if (allocator == nullptr || allocator->free == nullptr) {
        return;
    }
    allocator->free(block);
}

const struct velto_common_allocator* velto_common_default_allocator(void)
{
    // A function-local static is initialised once, thread-safely.
    static const velto_common_allocator allocator = {&std::calloc, &std::free};
    return &allocator;
}
