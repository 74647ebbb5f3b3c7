#pragma once
// Communication buffers: blocks of exactly 1500 bytes, one per datagram.

#include <stdint.h>

#define VP_COMMUNICATION_BUFFER_SIZE 1500
// Room that senders wrapping their data in DTLS keep free for the record overhead.
#define VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD 80

struct vp_communication_buffer {
    uint8_t* data;
    uint16_t size;
};

struct vp_communication_buffer_functions {
    struct vp_communication_buffer* (*alloc)(void);
    void (*free)(struct vp_communication_buffer* buffer);
    uint8_t* (*start)(struct vp_communication_buffer* buffer);
    uint16_t (*size)(struct vp_communication_buffer* buffer);
};
