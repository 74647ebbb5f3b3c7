/*
 * Formats the client library's log records and filters them. libraryLevel and log belong together:
 * the first asks for "warn" when the user chose "error", and the second then drops the extra
 * warnings that are not from the "tunnel" module.
 */
#include "my_logger.h"

#include "terminal_text.h"

#include <cstdio>
#include <ctime>
#include <iostream>

std::string logTimestamp(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    long long millis = sinceEpoch.count() % 1000;
    // Before the epoch the remainder is negative; -1 becomes 999, which keeps the field at three
    // digits.
    if (millis < 0) {
        millis += 1000;
    }
    std::tm local{};
    // localtime_r fills a local buffer, so threads logging at once do not share one.
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
    char text[24];
    std::snprintf(text, sizeof(text), "%s.%03lld", clock, millis);
    return text;
}

std::string MyLogger::libraryLevel(const std::string& level)
{
    return level == "error" ? "warn" : level;
}

void MyLogger::log(velto::client::LogMessage message)
{
    if (level_ == "error" && message.getSeverity() == "warn" && message.getModule() != "tunnel") {
        return;
    }
    // One statement, so lines from several library threads do not interleave
    // inside a line more than the stream itself allows.
    std::cout << logTimestamp(std::chrono::system_clock::now()) + " [" + message.getSeverity() + "] - " +
                     printable(message.getMessage()) + "\n"
              << std::flush;
}
