#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>

namespace velto::log {

enum Severity : int { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

struct LogRecord {
    std::string module;
    int severity = ERROR;
    std::string file;
    int line = 0;
    std::string message;
};

// Text of a severity; "" for values outside 0..4.
const char* severityText(int severity);

// The log sink every core object shares. It also counts live objects per class
// for the report written when stopping a client context hangs.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(LogRecord record) = 0;
    virtual bool isEnabled(int severity) = 0;
    virtual void objectCreated(const std::string& name);
    virtual void objectDestroyed(const std::string& name);

    std::map<std::string, int> getLiveObjects();

private:
    std::mutex countersMutex_;
    std::map<std::string, int> live_;
};

} // namespace velto::log

// Formats only when the logger exists and accepts the severity.
#define VELTO_LOG(loggerPtr, sev, moduleName, ...)                                         \
    do {                                                                                    \
        auto&& velto_log_l_ = (loggerPtr);                                                  \
        if (velto_log_l_ && velto_log_l_->isEnabled(sev)) {                                 \
            velto_log_l_->log(::velto::log::LogRecord{                                      \
                (moduleName), (sev), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)});      \
        }                                                                                   \
    } while (0)

#define VELTO_LOG_ERROR(l, m, ...) VELTO_LOG(l, ::velto::log::ERROR, m, __VA_ARGS__)
#define VELTO_LOG_WARN(l, m, ...) VELTO_LOG(l, ::velto::log::WARN, m, __VA_ARGS__)
#define VELTO_LOG_INFO(l, m, ...) VELTO_LOG(l, ::velto::log::INFO, m, __VA_ARGS__)
#define VELTO_LOG_DEBUG(l, m, ...) VELTO_LOG(l, ::velto::log::DEBUG, m, __VA_ARGS__)
#define VELTO_LOG_TRACE(l, m, ...) VELTO_LOG(l, ::velto::log::TRACE, m, __VA_ARGS__)
