/*
 * Keeps one atomic counter per drop reason, which any thread may add to or read without a lock.
 * The counters only grow, and the total and the text are built by loading them one after another,
 * so drops counted meanwhile may or may not show in the result.
 */
#include "vu_drops.h"

#include <atomic>
#include <stdio.h>

static std::atomic<uint64_t> counts[VU_DROP_REASON_COUNT];

// Indexed by vu_drop_reason, so the order must follow the enum.
static const char* const NAMES[VU_DROP_REASON_COUNT] = {
    "udp send, socket buffer full",
    "udp send failed",
    "to the service, queue full",
    "to the service, no memory",
    "no flow",
    "from the service, too large for the flow",
    "to the client, connection refused",
};

void vu_drops_count(enum vu_drop_reason reason, uint64_t n)
{
    // The cast turns a negative reason into a large number, so one comparison guards both ends of
    // the array.
    if ((unsigned)reason < VU_DROP_REASON_COUNT) {
        counts[reason].fetch_add(n, std::memory_order_relaxed);
    }
}

uint64_t vu_drops_read(enum vu_drop_reason reason)
{
    return (unsigned)reason < VU_DROP_REASON_COUNT ? counts[reason].load(std::memory_order_relaxed) : 0;
}

uint64_t vu_drops_total(void)
{
    uint64_t total = 0;
    for (unsigned i = 0; i < VU_DROP_REASON_COUNT; i++) {
        total += counts[i].load(std::memory_order_relaxed);
    }
    return total;
}

size_t vu_drops_describe(char* buffer, size_t size)
{
    size_t used = 0;
    if (size > 0) {
        buffer[0] = '\0';
    }
    // Stops once only the terminator's byte is left, which also covers a size of 0.
    for (unsigned i = 0; i < VU_DROP_REASON_COUNT && used + 1 < size; i++) {
        uint64_t n = counts[i].load(std::memory_order_relaxed);
        if (n == 0) {
            continue;
        }
        int written = snprintf(buffer + used, size - used, "%s%s: %llu", used > 0 ? ", " : "", NAMES[i],
                               (unsigned long long)n);
        if (written < 0) {
            break;
        }
        // snprintf returns the length it wanted, not what it wrote. With size 10, used 0 and 12
        // wanted, used becomes 9 and the loop ends.
        used += (size_t)written < size - used ? (size_t)written : size - used - 1;
    }
    return used;
}
