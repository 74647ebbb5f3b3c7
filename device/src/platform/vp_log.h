#pragma once
// Log lines of the device core. Every line goes to one process-wide function;
// until the device API installs its adapter that function is a no-op.

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

enum vp_log_severity : uint32_t {
    VP_LOG_SEVERITY_ERROR = 2,
    VP_LOG_SEVERITY_WARN = 4,
    VP_LOG_SEVERITY_INFO = 8,
    VP_LOG_SEVERITY_TRACE = 16,
};

typedef void (*vp_log_function)(uint32_t severity, const char* module, int line, const char* file,
                                const char* fmt, va_list args);

void vp_log_set_function(vp_log_function function);

// The severities that reach the log function (a mask of the values above;
// info and more severe by default). Lines of other severities are dropped.
void vp_log_set_mask(uint32_t mask);
bool vp_log_enabled(uint32_t severity);

void vp_log(uint32_t severity, const char* module, int line, const char* file, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define VP_LOG_ERROR(module, ...) vp_log(VP_LOG_SEVERITY_ERROR, (module), __LINE__, __FILE__, __VA_ARGS__)
#define VP_LOG_WARN(module, ...) vp_log(VP_LOG_SEVERITY_WARN, (module), __LINE__, __FILE__, __VA_ARGS__)
#define VP_LOG_INFO(module, ...) vp_log(VP_LOG_SEVERITY_INFO, (module), __LINE__, __FILE__, __VA_ARGS__)
#define VP_LOG_TRACE(module, ...) vp_log(VP_LOG_SEVERITY_TRACE, (module), __LINE__, __FILE__, __VA_ARGS__)
