#pragma once
// Log sink of the protocol engines. The engines never print: they hand a printf
// format and its arguments to the callback that their owner installed.

#include <cstdarg>
#include <cstdint>

enum velto_common_log_level : uint32_t {
    VELTO_COMMON_LOG_LEVEL_ERROR = 1,
    VELTO_COMMON_LOG_LEVEL_WARN = 2,
    VELTO_COMMON_LOG_LEVEL_INFO = 4,
    VELTO_COMMON_LOG_LEVEL_TRACE = 8,
};

typedef void (*velto_common_log_callback)(void* userData, int level, const char* module,
                                          const char* file, int line, const char* fmt,
                                          va_list args);

struct velto_common_log {
    velto_common_log_callback callback;
    void* userData;
};

void velto_common_log_init(struct velto_common_log* log, velto_common_log_callback callback,
                           void* userData);

// Calls the record's callback once; a null record or a record without a callback
// makes this a no-op.
void velto_common_log_print(const struct velto_common_log* log, int level, const char* module,
                            const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

#define VELTO_COMMON_LOG_ERROR(log, module, ...) \
    velto_common_log_print((log), VELTO_COMMON_LOG_LEVEL_ERROR, (module), __FILE__, __LINE__, __VA_ARGS__)
#define VELTO_COMMON_LOG_WARN(log, module, ...) \
    velto_common_log_print((log), VELTO_COMMON_LOG_LEVEL_WARN, (module), __FILE__, __LINE__, __VA_ARGS__)
#define VELTO_COMMON_LOG_INFO(log, module, ...) \
    velto_common_log_print((log), VELTO_COMMON_LOG_LEVEL_INFO, (module), __FILE__, __LINE__, __VA_ARGS__)
#define VELTO_COMMON_LOG_TRACE(log, module, ...) \
    velto_common_log_print((log), VELTO_COMMON_LOG_LEVEL_TRACE, (module), __FILE__, __LINE__, __VA_ARGS__)
