#include "velto_udp_batch_plan.h"

void velto_udp_batch_run_start(struct velto_udp_batch_run* run, size_t length)
{
    run->segmentSize = length;
    run->count = 1;
    run->bytes = length;
    run->closed = length == 0 || length > VELTO_UDP_BATCH_SEGMENT_MAX;
}

bool velto_udp_batch_run_add(struct velto_udp_batch_run* run, size_t length, bool samePeer)
{
    if (run->closed || !samePeer || run->count >= VELTO_UDP_BATCH_SEGMENTS_MAX || length == 0 ||
        length > run->segmentSize || run->bytes + length > VELTO_UDP_BATCH_TRAIN_BYTES_MAX) {
        return false;
    }
    run->count++;
    run->bytes += length;
    run->closed = length < run->segmentSize;
    return true;
}
