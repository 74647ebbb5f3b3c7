/*
 * Maps severities to text and keeps one mutex-guarded count per name, raised and lowered by the
 * two object hooks and copied out on request.
 */
#include "logger.hpp"

namespace velto::log {

const char* severityText(int severity)
{
    switch (severity) {
        case ERROR: return "error";
        case WARN: return "warn";
        case INFO: return "info";
        case DEBUG: return "debug";
        case TRACE: return "trace";
        default: return "";
    }
}

void Logger::objectCreated(const std::string& name)
{
    std::lock_guard<std::mutex> lock(countersMutex_);
    // A name seen first starts at zero, so this makes it 1.
    live_[name] += 1;
}

void Logger::objectDestroyed(const std::string& name)
{
    std::lock_guard<std::mutex> lock(countersMutex_);
    live_[name] -= 1;
}

std::map<std::string, int> Logger::getLiveObjects()
{
    std::lock_guard<std::mutex> lock(countersMutex_);
    std::map<std::string, int> result;
    for (const auto& [name, count] : live_) {
        // Entries are never erased: two creations and two destructions leave 0, skipped here.
        if (count > 0) {
            result.emplace(name, count);
        }
    }
    return result;
}

} // namespace velto::log
