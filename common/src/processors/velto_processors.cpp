/*
 * Keeps one thread's answer in its own record and asks the scheduler again only when the record is
 * unset or too old.
 */
#include "velto_processors.h"

#include <sched.h>

static bool ask_the_system(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return false;
    }
    return CPU_COUNT(&set) > 1;
}

bool velto_processors_several(struct velto_processors_answer* answer, uint32_t nowMs)
{
    // Unsigned subtraction survives a clock wrap: asked at 0xFFFFFFCD, now 0x31, the age is 100.
    if (!answer->asked || (uint32_t)(nowMs - answer->askedAtMs) >= VELTO_PROCESSORS_RECHECK_MS) {
        answer->several = ask_the_system();
        answer->asked = true;
        answer->askedAtMs = nowMs;
    }
    return answer->several;
}
