// The tool's log sink for the client library: one line per record on
// standard output, "HH:MM:SS.mmm [severity] - message".
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <chrono>
#include <string>

class MyLogger : public velto::client::Logger {
public:
    void log(velto::client::LogMessage message) override;
};

// The local wall-clock time of `when` as HH:MM:SS.mmm.
std::string logTimestamp(std::chrono::system_clock::time_point when);
