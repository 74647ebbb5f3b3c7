#pragma once
// Test plumbing around support/lb_server.py and support/make_test_pki.py: a
// test PKI made fresh per test program, and a load-balancer stand-in on
// 127.0.0.1 that serves one scenario and logs what it was sent.

#include <util/test/run_command.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

inline std::string httpTestSupportDir()
{
    const char* source = std::getenv("VELTO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/common/src/http_client/test/support";
}

inline bool haveTestServerTools()
{
    return runCommand("python3 -c 'import cryptography, http.server, ssl'").status == 0;
}

// The test servers need python3 with its cryptography module; without them a
// test fails on CI and is skipped elsewhere.
#define VELTO_REQUIRE_TEST_SERVER_TOOLS()                                                            \
    do {                                                                                             \
        if (!::velto::testing::haveTestServerTools()) {                                              \
            const char* ci = std::getenv("CI");                                                      \
            if (ci != nullptr && std::string(ci) == "true") {                                        \
                FAIL() << "python3 with python3-cryptography is not installed (make deps)";          \
            }                                                                                        \
            GTEST_SKIP() << "python3 with python3-cryptography is not installed";                    \
        }                                                                                            \
    } while (0)

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Roots and server certificates made at test time; see make_test_pki.py.
class TestPki {
public:
    TestPki()
    {
        auto result = runCommand("python3 " + httpTestSupportDir() + "/make_test_pki.py --out " + dir_.path());
        ok_ = result.status == 0;
        error_ = result.output;
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string pem(const std::string& name) const { return readFile(dir_.file(name + ".pem")); }

private:
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

class LbServer {
public:
    // `steps` is the scenario's step list; `certificate` names a certificate
    // of the test PKI ("server", "wrong_name", "rogue"), empty for plain HTTP;
    // `bind` is a loopback address.
    LbServer(const TestPki& pki, const nlohmann::json& steps, const std::string& certificate = "server",
             const std::string& bind = "127.0.0.1")
        : bind_(bind)
    {
        // A braced single step may arrive as the step itself rather than a list.
        nlohmann::json list = steps.is_array() ? steps : nlohmann::json::array({steps});
        std::ofstream(dir_.file("scenario.json")) << nlohmann::json{{"steps", list}}.dump();
        std::vector<std::string> argv = {"python3",       httpTestSupportDir() + "/lb_server.py",
                                         "--scenario",    dir_.file("scenario.json"),
                                         "--port-file",   dir_.file("port"),
                                         "--request-log", dir_.file("requests.log"),
                                         "--bind",        bind};
        if (!certificate.empty()) {
            argv.insert(argv.end(), {"--cert", pki.path(certificate + ".pem"), "--key", pki.path(certificate + ".key")});
        }
        scheme_ = certificate.empty() ? "http" : "https";
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = readFile(dir_.file("port"));
            if (!text.empty()) {
                port_ = static_cast<uint16_t>(std::stoi(text));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LbServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LbServer(const LbServer&) = delete;
    LbServer& operator=(const LbServer&) = delete;

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // The URL of this server by its bind address, or by another name of it.
    std::string baseUrl(std::string host = "") const
    {
        if (host.empty()) {
            host = bind_.find(':') != std::string::npos ? "[" + bind_ + "]" : bind_;
        }
        return scheme_ + "://" + host + ":" + std::to_string(port_);
    }
    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> out;
        std::istringstream lines(readFile(dir_.file("requests.log")));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return out;
    }

private:
    TempDir dir_;
    std::string bind_;
    std::string scheme_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

} // namespace velto::testing
