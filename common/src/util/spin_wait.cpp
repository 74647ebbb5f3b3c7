#include "spin_wait.hpp"

#include <processors/velto_processors.h>

#include <chrono>

namespace velto::util {

bool spinningHelps()
{
    // Per thread, as the affinity is each thread's own; the rule asks the
    // system again now and then, so that a thread moved to one processor
    // while it runs stops spinning.
    thread_local velto_processors_answer processors{};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return velto_processors_several(&processors, static_cast<uint32_t>(now.count()));
}

} // namespace velto::util
