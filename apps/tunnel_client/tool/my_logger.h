// The tool's log sink for the client library: one line per record on
// standard output, "HH:MM:SS.mmm [severity] - message".
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <chrono>
#include <string>

// At the default level "error" the library is asked for warnings too, and of
// those only the UDP tunnels' are printed: a flow the device refused, a
// datagram too large for its flow. Without them a user sees datagrams vanish
// without a word.
class MyLogger : public velto::client::Logger {
public:
    explicit MyLogger(std::string level = "error") : level_(std::move(level)) {}
    void log(velto::client::LogMessage message) override;
    // The level to ask the library for, given the one the user chose.
    static std::string libraryLevel(const std::string& level);

private:
    std::string level_;
};

// The local wall-clock time of `when` as HH:MM:SS.mmm.
std::string logTimestamp(std::chrono::system_clock::time_point when);
