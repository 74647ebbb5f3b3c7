#pragma once
// Test helpers for tests that need an outside tool or a privilege: without it
// they skip with a message, except under CI=true, where they fail.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velto_test {

inline bool underCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Runs a shell command and returns its standard output; `status` gets its exit status.
inline std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return output;
}

// True when Debian's python3 can import the module.
inline bool havePythonModule(const std::string& module)
{
    int status = 0;
    runCommand("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1", &status);
    return status == 0;
}

} // namespace velto_test

// Skips the test (or fails it under CI=true) when the condition does not hold.
#define VELTO_REQUIRE_OR_SKIP(condition, message)                       \
    do {                                                                \
        if (!(condition)) {                                             \
            if (::velto_test::underCi()) {                              \
                FAIL() << "required under CI=true: " << message;        \
            }                                                           \
            GTEST_SKIP() << message;                                    \
        }                                                               \
    } while (0)
