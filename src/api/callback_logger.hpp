#pragma once

#include <velto_client.h>

#include <util/logger.hpp>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace velto::api {

// The log sink of a client context: filters by level and hands records to the
// application's C callback.
class CallbackLogger : public log::Logger {
public:
    void log(log::LogRecord record) override;
    bool isEnabled(int severity) override { return severity <= level_.load(std::memory_order_relaxed); }

    // Returns once no invocation of an earlier callback is still running.
    boost::system::error_code setLogCallback(VeltoClientLogCallback callback, void* userData);
    boost::system::error_code setLogLevel(const std::string& level);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t generation_ = 0;
    std::map<uint64_t, int> inFlight_;
    VeltoClientLogCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::atomic<int> level_{log::INFO};
};

} // namespace velto::api
