/*
 * Sends allocation and release through one process-wide record of function pointers, which starts
 * with the C library's calloc and free.
 */
#include "vp_allocator.h"

#include <stdlib.h>

void* vp_default_calloc(size_t count, size_t size)
{
    return calloc(count, size);
}

void vp_default_free(void* pointer)
{
    free(pointer);
}

namespace {
struct vp_allocator processAllocator = {&vp_default_calloc, &vp_default_free};
}

void* vp_calloc(size_t count, size_t size)
{
    return processAllocator.calloc(count, size);
}

void vp_free(void* pointer)
{
    processAllocator.free(pointer);
}

struct vp_allocator* vp_get_allocator(void)
{
    return &processAllocator;
}

void* (*vp_allocator_swap_calloc(void* (*callocFunction)(size_t, size_t)))(size_t, size_t)
{
    void* (*previous)(size_t, size_t) = processAllocator.calloc;
    // Only calloc is replaced; vp_free keeps its hook, so the new function must return memory that
    // hook can release.
    processAllocator.calloc = callocFunction;
    return previous;
}
