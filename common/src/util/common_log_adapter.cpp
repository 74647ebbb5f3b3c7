/*
 * Bridges a C logging record to a Logger. The constructor registers two static functions with the
 * adapter as their user data; one answers whether a level is wanted, the other formats the message
 * and passes it on. Both map the level in the same way, so they agree on what is kept.
 */
#include "common_log_adapter.hpp"

#include <cstdio>

namespace velto::log {

CommonLogAdapter::CommonLogAdapter(std::shared_ptr<Logger> logger) : logger_(std::move(logger))
{
    velto_common_log_init(&log_, &CommonLogAdapter::callback, this);
    velto_common_log_set_filter(&log_, &CommonLogAdapter::keeps);
}

bool CommonLogAdapter::keeps(void* userData, int level)
{
    auto* self = static_cast<CommonLogAdapter*>(userData);
    return self->logger_ && self->logger_->isEnabled(severityOf(level));
}

int CommonLogAdapter::severityOf(int level)
{
    switch (level) {
        case VELTO_COMMON_LOG_LEVEL_ERROR: return ERROR;
        case VELTO_COMMON_LOG_LEVEL_WARN: return WARN;
        case VELTO_COMMON_LOG_LEVEL_INFO: return INFO;
        case VELTO_COMMON_LOG_LEVEL_TRACE: return TRACE;
        // A value that is not exactly one of the four levels, such as a combination of bits, is
        // logged as an error and not lost.
        default: return ERROR;
    }
}

void CommonLogAdapter::callback(void* userData, int level, const char* module, const char* file, int line,
                                const char* fmt, va_list args)
{
    auto* self = static_cast<CommonLogAdapter*>(userData);
    int severity = severityOf(level);
    if (!self->logger_ || !self->logger_->isEnabled(severity)) {
        return;
    }
    char buffer[2048];
    int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had. For 3000 characters the buffer
    // holds 2047 and the terminator, so the length is capped at 2047.
    std::size_t length = static_cast<std::size_t>(n) < sizeof(buffer) - 1 ? static_cast<std::size_t>(n)
                                                                           : sizeof(buffer) - 1;
    self->logger_->log(LogRecord{module ? module : "", severity, file ? file : "", line,
                                 std::string(buffer, length)});
}

} // namespace velto::log
