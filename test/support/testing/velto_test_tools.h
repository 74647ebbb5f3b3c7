#pragma once
// For tests that need something from outside the build: a program (openssl,
// coap-server-notls, ip), a Python module, the shared test vectors or a
// privilege such as making a network namespace. Outside CI a test that cannot
// find it skips with the reason. Under CI=true, where `make deps` installs
// every such tool, it fails instead, so a lost tool cannot quietly drop the
// test:
//
//     if (!haveProgram("openssl")) {
//         VELTO_SKIP_OR_FAIL() << "openssl command-line tool not installed";
//     }
//
// Like GTEST_SKIP it returns from the function it is used in.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

inline bool velto_test_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define VELTO_SKIP_OR_FAIL()                                                                          \
    return GTEST_MESSAGE_(velto_test_in_ci() ? "Failed: needed when CI=true, see `make deps`" : "", \
                          velto_test_in_ci() ? ::testing::TestPartResult::kFatalFailure                \
                                             : ::testing::TestPartResult::kSkip)

namespace velto_test {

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

// Network namespaces made for one test and removed after it. The setup
// commands run in the host's shell (use "ip -n NAME ..."); the first one that
// fails is kept in error().
class NetworkNamespaces {
public:
    NetworkNamespaces(std::vector<std::string> names, const std::vector<std::string>& setup)
        : names_(std::move(names))
    {
        for (const auto& name : names_) {
            if (!run("ip netns add " + name)) {
                return;
            }
            made_.push_back(name);
        }
        for (const auto& c : setup) {
            if (!run(c)) {
                return;
            }
        }
    }
    ~NetworkNamespaces()
    {
        for (const auto& name : made_) {
            runCommand("ip netns del " + name + " 2>/dev/null");
        }
    }
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    bool run(const std::string& command)
    {
        int status = 0;
        std::string out = runCommand(command + " 2>&1", &status);
        if (status != 0) {
            error_ = command + ": " + out;
            return false;
        }
        return true;
    }

    std::vector<std::string> names_;
    std::vector<std::string> made_;
    std::string error_;
};

} // namespace velto_test

// Skips the test (or fails it under CI=true) when the condition does not hold.
#define VELTO_REQUIRE_OR_SKIP(condition, message)                       \
    do {                                                                \
        if (!(condition)) {                                             \
            if (velto_test_in_ci()) {                              \
                FAIL() << "required under CI=true: " << message;        \
            }                                                           \
            GTEST_SKIP() << message;                                    \
        }                                                               \
    } while (0)
