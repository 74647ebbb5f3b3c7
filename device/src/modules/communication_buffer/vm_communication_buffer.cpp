#include "vm_communication_buffer.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

static const char* LOG_MODULE = "communication_buffer";

static struct vp_communication_buffer* buffer_alloc(void)
{
    struct vp_communication_buffer* buffer =
        (struct vp_communication_buffer*)vp_calloc(1, sizeof(struct vp_communication_buffer));
    if (buffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate communication buffer structure");
        return nullptr;
    }
    buffer->data = (uint8_t*)vp_calloc(1, VP_COMMUNICATION_BUFFER_SIZE);
    if (buffer->data == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate communication buffer");
        vp_free(buffer);
        return nullptr;
    }
    buffer->size = VP_COMMUNICATION_BUFFER_SIZE;
    return buffer;
}

static void buffer_free(struct vp_communication_buffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    vp_free(buffer->data);
    vp_free(buffer);
}

static uint8_t* buffer_start(struct vp_communication_buffer* buffer)
{
    return buffer->data;
}

static uint16_t buffer_size(struct vp_communication_buffer* buffer)
{
    return buffer->size;
}

void vm_communication_buffer_init(struct vp_platform* pl)
{
    pl->buf.alloc = &buffer_alloc;
    pl->buf.free = &buffer_free;
    pl->buf.start = &buffer_start;
    pl->buf.size = &buffer_size;
}
