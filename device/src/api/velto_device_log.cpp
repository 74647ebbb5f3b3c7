/*
 * Passes the runtime's log lines to an application callback. Installing hooks the adapter into the
 * platform's logger; the adapter drops disabled severities, formats the line and calls the
 * callback in force. The callback is kept once for the process, and the setters ignore their
 * device argument.
 */
#include "velto_device_internal.h"

#include <platform/vp_log.h>

#include <mutex>
#include <shared_mutex>
#include <stdio.h>
#include <string.h>

namespace {

void noCallback(VeltoDeviceLogMessage*, void*) {}

// The callback and its user data change together under the exclusive lock;
// every call through them holds the shared lock, so once a new callback is
// installed no call through the old one is still running.
std::shared_mutex callbackLock;
VeltoDeviceLogCallback logCallback = &noCallback;
void* logUserData = nullptr;

// Each mask includes the more severe ones: MASK_WARN lets errors and warnings through but neither
// info nor trace.
const uint32_t MASK_ERROR = VP_LOG_SEVERITY_ERROR;
const uint32_t MASK_WARN = MASK_ERROR | VP_LOG_SEVERITY_WARN;
const uint32_t MASK_INFO = MASK_WARN | VP_LOG_SEVERITY_INFO;
const uint32_t MASK_TRACE = MASK_INFO | VP_LOG_SEVERITY_TRACE;

}  // namespace

static void velto_device_log_adapter(uint32_t severity, const char* module, int line, const char* file,
                                     const char* fmt, va_list args)
{
    if (!vp_log_enabled(severity)) {
        return;
    }
    char message[256];
    // Text beyond 254 characters is cut. The message and the record live on this stack, so a
    // callback must copy what it wants to keep.
    vsnprintf(message, 255, fmt, args);
    VeltoDeviceLogMessage record;
    record.severity = (severity == VP_LOG_SEVERITY_WARN || severity == VP_LOG_SEVERITY_INFO ||
                       severity == VP_LOG_SEVERITY_TRACE)
                          ? (int)severity
                          : (int)VP_LOG_SEVERITY_ERROR;
    record.file = file;
    record.line = line;
    record.message = message;
    record.module = module != nullptr ? module : "";
    // Held during the call, so a log callback must not call velto_device_set_log_callback: that
    // would wait for this very lock.
    std::shared_lock<std::shared_mutex> guard(callbackLock);
    logCallback(&record, logUserData);
}

void velto_device_log_install(void)
{
    vp_log_set_function(&velto_device_log_adapter);
}

extern "C" VeltoDeviceError velto_device_set_log_callback(VeltoDevice*, VeltoDeviceLogCallback callback,
                                                          void* userData)
{
    std::unique_lock<std::shared_mutex> guard(callbackLock);
    // The empty function stands in for null, which spares the adapter a check.
    logCallback = callback != nullptr ? callback : &noCallback;
    logUserData = userData;
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_set_log_level(VeltoDevice*, const char* level)
{
    if (level == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    uint32_t mask;
    if (strcmp(level, "error") == 0) {
        mask = MASK_ERROR;
    } else if (strcmp(level, "warn") == 0) {
        mask = MASK_WARN;
    } else if (strcmp(level, "info") == 0) {
        mask = MASK_INFO;
    } else if (strcmp(level, "trace") == 0) {
        mask = MASK_TRACE;
    } else {
        // The comparison is case-sensitive, so "Warn" ends here, and the mask stays as it was.
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    vp_log_set_mask(mask);
    return VELTO_DEVICE_OK;
}
