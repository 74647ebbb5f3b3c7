#pragma once
// A logger record for modules that are handed their logger instead of using
// the core's process-wide log function.

#include <stdarg.h>

typedef void (*vu_log_callback)(void* userData, int severity, const char* module, const char* file,
                                int line, const char* fmt, va_list args);

struct vu_logger {
    vu_log_callback callback;
    void* userData;
};

void vu_log_init(struct vu_logger* logger, vu_log_callback callback, void* userData);
void vu_log(const struct vu_logger* logger, int severity, const char* module, const char* file, int line,
            const char* fmt, ...) __attribute__((format(printf, 6, 7)));
