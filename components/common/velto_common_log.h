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

// Whether the owner keeps lines of this level at all.
typedef bool (*velto_common_log_filter)(void* userData, int level);

struct velto_common_log {
    velto_common_log_callback callback;
    void* userData;
    velto_common_log_filter keeps;  // optional; without it every line reaches the callback
};

// Sets the callback and takes any filter away.
void velto_common_log_init(struct velto_common_log* log, velto_common_log_callback callback,
                           void* userData);
// Lines of a level the filter does not keep are dropped before their
// arguments are formatted or the callback is called; it gets the record's
// userData. NULL takes the filter away.
void velto_common_log_set_filter(struct velto_common_log* log, velto_common_log_filter keeps);
// True when a line of this level would reach the callback: false for a null
// record, one without a callback, or a level the filter does not keep. The
// per-packet trace lines of the engines ask first, so that what only such a
// line needs is not worked out.
bool velto_common_log_enabled(const struct velto_common_log* log, int level);

// Calls the record's callback once; a null record, a record without a callback
// or a level its filter does not keep makes this a no-op.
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
