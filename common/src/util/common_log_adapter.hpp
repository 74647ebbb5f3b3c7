#pragma once
// Carries the log output of the C protocol engines into a Logger.

#include "logger.hpp"

#include <common/velto_common_log.h>

#include <memory>

namespace velto::log {

class CommonLogAdapter {
public:
    explicit CommonLogAdapter(std::shared_ptr<Logger> logger);
    CommonLogAdapter(const CommonLogAdapter&) = delete;
    CommonLogAdapter& operator=(const CommonLogAdapter&) = delete;

    // The record to hand to an engine; valid while the adapter lives.
    velto_common_log* record() { return &log_; }

    // Engine level bits to record severity: 1 error, 2 warn, 4 info, 8 trace,
    // anything else error.
    static int severityOf(int level);

private:
    static bool keeps(void* userData, int level);
    static void callback(void* userData, int level, const char* module, const char* file, int line,
                         const char* fmt, va_list args);

    velto_common_log log_{};
    std::shared_ptr<Logger> logger_;
};

} // namespace velto::log
