/*
 * Decides whether a log line is wanted and passes its unformatted arguments to the record's
 * callback. Printing asks the same check that callers can ask beforehand, so both agree on what is
 * dropped.
 */
#include "velto_common_log.h"

void velto_common_log_init(struct velto_common_log* log, velto_common_log_callback callback,
                           void* userData)
{
    log->callback = callback;
    log->userData = userData;
    // A filter must be set after init, since init discards it.
    log->keeps = nullptr;
}

void velto_common_log_set_filter(struct velto_common_log* log, velto_common_log_filter keeps)
{
    log->keeps = keeps;
}

bool velto_common_log_enabled(const struct velto_common_log* log, int level)
{
    if (log == nullptr || log->callback == nullptr) {
        return false;
    }
    // The callback check above comes first, so the filter does not run for a record that has no
    // callback.
    return log->keeps == nullptr || log->keeps(log->userData, level);
}

void velto_common_log_print(const struct velto_common_log* log, int level, const char* module,
                            const char* file, int line, const char* fmt, ...)
{
    if (!velto_common_log_enabled(log, level)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    log->callback(log->userData, level, module, file, line, fmt, args);
    va_end(args);
}
