#include "velto_udp_batch_plan.h"

#include <string.h>

static bool same_peer(const struct velto_udp_batch_datagram* a, const struct velto_udp_batch_datagram* b)
{
    return a->peerLength == b->peerLength && (a->peer == b->peer || memcmp(a->peer, b->peer, a->peerLength) == 0);
}

// How many datagrams from `lead` on one message carries: the lead, and after
// it those of its length to its peer, ending with one shorter datagram or at
// the kernel's limits. A lead that is empty or longer than a segment goes
// alone.
static size_t run_length(const struct velto_udp_batch_datagram* lead, size_t left)
{
    const size_t segment = lead->length;
    if (segment == 0 || segment > VELTO_UDP_BATCH_SEGMENT_MAX) {
        return 1;
    }
    size_t count = 1;
    size_t bytes = segment;
    while (count < left && count < VELTO_UDP_BATCH_SEGMENTS_MAX) {
        const struct velto_udp_batch_datagram* next = &lead[count];
        if (next->length == 0 || next->length > segment || bytes + next->length > VELTO_UDP_BATCH_TRAIN_BYTES_MAX ||
            !same_peer(next, lead)) {
            break;
        }
        count++;
        bytes += next->length;
        if (next->length < segment) {
            break;
        }
    }
    return count;
}

size_t velto_udp_batch_plan(const struct velto_udp_batch_datagram* datagrams, size_t count, bool segments,
                            struct velto_udp_batch_message* messages)
{
    size_t planned = 0;
    size_t first = 0;
    while (first < count) {
        size_t run = segments ? run_length(&datagrams[first], count - first) : 1;
        struct velto_udp_batch_message* message = &messages[planned++];
        message->first = first;
        message->count = run;
        message->segmentSize = run > 1 ? datagrams[first].length : 0;
        first += run;
    }
    return planned;
}
