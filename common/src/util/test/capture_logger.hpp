/*
 * Stores log records in memory for a test to look at afterwards. The level is atomic and the list
 * is guarded by a mutex, so threads may log while the test reads or clears.
 */
#pragma once
// A logger for tests that keeps every record it accepts.

#include <util/logger.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace velto::testing {

class CaptureLogger : public log::Logger {
public:
    explicit CaptureLogger(int level = log::TRACE) : level_(level) {}

    // Does not check the level; callers are expected to ask isEnabled first.
    void log(log::LogRecord record) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    bool isEnabled(int severity) override { return severity <= level_.load(); }
    void setLevel(int level) { level_ = level; }

    std::vector<log::LogRecord> records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy made under the lock, so later logging cannot disturb it.
        return records_;
    }
    // Records whose message contains the text.
    std::vector<log::LogRecord> matching(const std::string& text)
    {
        std::vector<log::LogRecord> out;
        // records() takes the lock itself; holding the mutex here as well would deadlock.
        for (auto& r : records()) {
            if (r.message.find(text) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    std::atomic<int> level_;
    std::mutex mutex_;
    std::vector<log::LogRecord> records_;
};

} // namespace velto::testing
