/*
 * Drops log lines whose severity is not in the mask and hands the others, still unformatted, to
 * the installed function. Function and mask are atomics, so they can be replaced while other
 * threads are logging.
 */
#include "vp_log.h"

#include <atomic>

namespace {
void noLog(uint32_t, const char*, int, const char*, const char*, va_list) {}
std::atomic<vp_log_function> logFunction{&noLog};
std::atomic<uint32_t> logMask{VP_LOG_SEVERITY_ERROR | VP_LOG_SEVERITY_WARN | VP_LOG_SEVERITY_INFO};
}  // namespace

void vp_log_set_function(vp_log_function function)
{
    logFunction.store(function != nullptr ? function : &noLog);
}

void vp_log_set_mask(uint32_t mask)
{
    logMask.store(mask);
}

bool vp_log_enabled(uint32_t severity)
{
    // The default mask is 2 | 4 | 8 = 14, so a trace line gives 14 & 16 = 0 and is dropped.
    return (logMask.load() & severity) != 0;
}

void vp_log(uint32_t severity, const char* module, int line, const char* file, const char* fmt, ...)
{
    if (!vp_log_enabled(severity)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    logFunction.load()(severity, module, line, file, fmt, args);
    va_end(args);
}
