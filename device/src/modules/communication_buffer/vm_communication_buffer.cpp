#include "vm_communication_buffer.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

static const char* LOG_MODULE = "communication_buffer";

// Buffers are taken and given back once per datagram, nearly always on the
// event-queue thread: each thread keeps a few it gave back for its next
// ones, so that a steady flow of datagrams allocates nothing. (Under
// AddressSanitizer every buffer is fresh, so that a use after its release
// is still caught.)
#if defined(__SANITIZE_ADDRESS__)
static const int KEPT_PER_THREAD = 0;
#else
static const int KEPT_PER_THREAD = 16;
#endif

namespace {
struct kept_buffers {
    struct vp_communication_buffer* buffers[KEPT_PER_THREAD > 0 ? KEPT_PER_THREAD : 1];
    int count = 0;
    ~kept_buffers()
    {
        for (int i = 0; i < count; i++) {
            vp_free(buffers[i]);
        }
    }
};
thread_local kept_buffers kept;
}  // namespace

// The record and its bytes are one allocation.
static struct vp_communication_buffer* buffer_alloc(void)
{
    if (kept.count > 0) {
        return kept.buffers[--kept.count];
    }
    void* block = vp_calloc(1, sizeof(struct vp_communication_buffer) + VP_COMMUNICATION_BUFFER_SIZE);
    if (block == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to allocate communication buffer");
        return nullptr;
    }
    struct vp_communication_buffer* buffer = (struct vp_communication_buffer*)block;
    buffer->data = (uint8_t*)(buffer + 1);
    buffer->size = VP_COMMUNICATION_BUFFER_SIZE;
    return buffer;
}

static void buffer_free(struct vp_communication_buffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (kept.count < KEPT_PER_THREAD) {
        kept.buffers[kept.count++] = buffer;
        return;
    }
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
