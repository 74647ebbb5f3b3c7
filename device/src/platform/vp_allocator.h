#pragma once
// The process-wide allocator of the device runtime. Records and buffers of the
// core and its modules come from here; containers carry a copy of the record.

#include "vp_types.h"

void* vp_default_calloc(size_t count, size_t size);
void vp_default_free(void* pointer);

void* vp_calloc(size_t count, size_t size);
void vp_free(void* pointer);
struct vp_allocator* vp_get_allocator(void);

// Replaces the calloc hook of the process-wide record and returns the previous
// one. Only tests use this, to drive allocation failures; call it while no
// device is running on another thread.
void* (*vp_allocator_swap_calloc(void* (*callocFunction)(size_t, size_t)))(size_t, size_t);
