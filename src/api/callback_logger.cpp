/*
 * Hands log records to the application's C callback on the thread that logs them, and lets another
 * thread swap that callback safely. A call to log counts itself in inFlight_ under the current
 * generation, runs the callback unlocked, then counts itself out and wakes waiters. setLogCallback
 * starts a new generation and waits for the older ones to drain.
 */
#include "callback_logger.hpp"

#include <util/common_error.hpp>

namespace velto::api {

namespace {
// Set while this thread runs the application's log callback.
thread_local int insideCallback = 0;
} // namespace

void CallbackLogger::log(log::LogRecord record)
{
    VeltoClientLogCallback callback;
    void* userData;
    uint64_t generation;
    {
        // Copying the callback and counting the call under one lock means a setter either sees
        // this call in flight or this call sees the new callback.
        std::lock_guard<std::mutex> lock(mutex_);
        if (callback_ == nullptr) {
            return;
        }
        callback = callback_;
        userData = userData_;
        generation = generation_;
        inFlight_[generation] += 1;
    }
    // The message borrows the record's strings, so its pointers end with the callback.
    VeltoClientLogMessage message;
    message.severity = record.severity;
    message.severityString = log::severityText(record.severity);
    message.module = record.module.c_str();
    message.file = record.file.c_str();
    message.line = record.line;
    message.message = record.message.c_str();
    insideCallback++;
    // The mutex is free here, so the callback may itself log or replace the callback.
    callback(&message, userData);
    insideCallback--;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inFlight_.find(generation);
        if (--it->second == 0) {
            // Erasing at zero keeps the first key the oldest generation still running.
            inFlight_.erase(it);
        }
    }
    cond_.notify_all();
}

boost::system::error_code CallbackLogger::setLogCallback(VeltoClientLogCallback callback, void* userData)
{
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t generation = ++generation_;
    callback_ = callback;
    userData_ = userData;
    // Called from inside the callback, waiting would wait for this very call.
    if (insideCallback == 0) {
        // If a call of generation 3 runs while this makes 4, the first key 3 holds the wait until
        // it is erased; calls of generation 4 do not.
        cond_.wait(lock, [&] { return inFlight_.empty() || inFlight_.begin()->first >= generation; });
    }
    return {};
}

boost::system::error_code CallbackLogger::setLogLevel(const std::string& level)
{
    // The index is the stored level: "warn" stores 1, which lets severities 0 and 1 through.
    static const char* const names[] = {"error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 5; i++) {
        if (level == names[i]) {
            level_.store(i);
            return {};
        }
    }
    return make_error_code(CommonError::invalid_argument);
}

} // namespace velto::api

extern "C" {

int velto_client_log_message_get_severity(const VeltoClientLogMessage* message) { return message->severity; }
const char* velto_client_log_message_get_severity_string(const VeltoClientLogMessage* message)
{
    return message->severityString;
}
const char* velto_client_log_message_get_module(const VeltoClientLogMessage* message) { return message->module; }
const char* velto_client_log_message_get_file(const VeltoClientLogMessage* message) { return message->file; }
int velto_client_log_message_get_line(const VeltoClientLogMessage* message) { return message->line; }
const char* velto_client_log_message_get_message(const VeltoClientLogMessage* message) { return message->message; }

} // extern "C"
