#pragma once
// Millisecond clock of the device: an unsigned 32-bit value that wraps, so
// stamps are only ever compared through their signed 32-bit difference.

#include <stdbool.h>
#include <stdint.h>

struct vp_timestamp;

struct vp_timestamp_functions {
    uint32_t (*now_ms)(struct vp_timestamp* ts);
};

struct vp_timestamp {
    const struct vp_timestamp_functions* vptr;
    void* data;
};

uint32_t vp_timestamp_now_ms(struct vp_timestamp* ts);
uint32_t vp_timestamp_future(struct vp_timestamp* ts, uint32_t ms);
bool vp_timestamp_passed(struct vp_timestamp* ts, uint32_t stamp);
bool vp_timestamp_less_or_equal(uint32_t a, uint32_t b);
uint32_t vp_timestamp_difference(uint32_t a, uint32_t b);
