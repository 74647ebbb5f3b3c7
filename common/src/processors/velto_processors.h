#pragma once
// Whether the calling thread may run on more than one processor. The
// client's spin waits ask it before a thread spends processor time on another
// thread's answer: on one processor the thread it waits for cannot run
// meanwhile, so spinning only delays the answer.
// The answer is each thread's own, as its affinity is, and it is asked of
// the system again once it is VELTO_PROCESSORS_RECHECK_MS old: a thread moved
// to one processor while it runs (taskset -p, a container whose processor
// set changed) follows within that time.

#include <stdbool.h>
#include <stdint.h>

#define VELTO_PROCESSORS_RECHECK_MS 100u

// One thread's last answer. Zeroed before the first question; then only that
// thread uses it.
struct velto_processors_answer {
    bool asked;
    bool several;
    uint32_t askedAtMs;
};

// True when the calling thread may run on more than one processor; false
// when on one only, or when the system does not say. nowMs is any
// millisecond clock; it may wrap.
bool velto_processors_several(struct velto_processors_answer* answer, uint32_t nowMs);
