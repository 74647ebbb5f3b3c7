/*
 * Hands a message, still unformatted, to the logger's callback, which must use the arguments
 * before it returns; without a logger or callback the message is dropped.
 */
#include "vu_log.h"

#include <stddef.h>

void vu_log_init(struct vu_logger* logger, vu_log_callback callback, void* userData)
{
    logger->callback = callback;
    logger->userData = userData;
}

void vu_log(const struct vu_logger* logger, int severity, const char* module, const char* file, int line,
            const char* fmt, ...)
{
    if (logger == NULL || logger->callback == NULL) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    logger->callback(logger->userData, severity, module, file, line, fmt, args);
    va_end(args);
}
