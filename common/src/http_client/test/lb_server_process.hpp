#pragma once
// Test plumbing around support/lb_server.py and support/make_test_pki.py: a
// test PKI, and load-balancer stand-ins on loopback that serve a scenario and
// log what they were sent. Starting Python is the slow part of these tests,
// so a test program makes one PKI and keeps its started servers, giving each
// test its own scenario and a fresh request log.

#include <testing/child_process.h>
#include <testing/velto_test_tools.h>
#include <util/test/run_command.hpp>
#include <util/test/run_io_until.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velto::testing {

inline std::string httpTestSupportDir()
{
    const char* source = std::getenv("VELTO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/common/src/http_client/test/support";
}

// Asked once per test program.
inline bool haveTestServerTools()
{
    static const bool present = runCommand("python3 -c 'import cryptography, http.server, ssl'").status == 0;
    return present;
}

// The test servers need python3 with its cryptography module; without them a
// test fails on CI and is skipped elsewhere.
#define VELTO_REQUIRE_TEST_SERVER_TOOLS()                                                            \
    do {                                                                                             \
        if (!::velto::testing::haveTestServerTools()) {                                              \
            VELTO_SKIP_OR_FAIL() << "python3 with python3-cryptography is not installed";            \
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

// The test program's PKI, made on first use and removed at exit.
inline const TestPki& sharedTestPki()
{
    static const TestPki pki;
    return pki;
}

class LbServer {
public:
    enum class Start { wait, later };

    // `steps` is the scenario's step list; `certificate` names a certificate
    // of the test PKI ("server", "wrong_name", "rogue"), empty for plain HTTP;
    // `bind` is a loopback address. Waits until the server listens, or with
    // Start::later on the first question about its port.
    LbServer(const TestPki& pki, const nlohmann::json& steps, const std::string& certificate = "server",
             const std::string& bind = "127.0.0.1", Start start = Start::wait)
        : bind_(bind)
    {
        writeScenario(steps);
        std::vector<std::string> argv = {"python3",       httpTestSupportDir() + "/lb_server.py",
                                         "--scenario",    dir_.file("scenario.json"),
                                         "--port-file",   dir_.file("port"),
                                         "--request-log", dir_.file("requests.log"),
                                         "--bind",        bind};
        if (!certificate.empty()) {
            argv.insert(argv.end(), {"--cert", pki.path(certificate + ".pem"), "--key", pki.path(certificate + ".key")});
        }
        scheme_ = certificate.empty() ? "http" : "https";
        // A server kept for the whole program must not outlive it.
        process_.emplace(std::move(argv),
                         velto_test::ChildOptions{.dieWithParent = true, .grace = std::chrono::milliseconds(0)});
        if (start == Start::wait) {
            awaitPort();
        }
    }
    LbServer(const LbServer&) = delete;
    LbServer& operator=(const LbServer&) = delete;

    bool started() const { return port() != 0; }
    uint16_t port() const
    {
        awaitPort();
        return port_;
    }
    // Still there to answer: not ended since it started.
    bool running() const { return process_->started() && !process_->exited(); }
    // The URL of this server by its bind address, or by another name of it.
    std::string baseUrl(std::string host = "") const
    {
        if (host.empty()) {
            host = bind_.find(':') != std::string::npos ? "[" + bind_ + "]" : bind_;
        }
        return scheme_ + "://" + host + ":" + std::to_string(port());
    }
    // Every request received since the start or the last setScenario, in order.
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> out;
        std::istringstream lines(readFile(dir_.file("requests.log")));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return out;
    }
    // The next request takes the first of these steps; the log starts empty.
    void setScenario(const nlohmann::json& steps)
    {
        std::ofstream(dir_.file("requests.log"), std::ios::trunc);
        writeScenario(steps);
    }

private:
    void writeScenario(const nlohmann::json& steps)
    {
        // A braced single step may arrive as the step itself rather than a list.
        nlohmann::json list = steps.is_array() ? steps : nlohmann::json::array({steps});
        // Replaced whole, so the server never reads half a file.
        std::string temporary = dir_.file("scenario.json.tmp");
        std::ofstream(temporary) << nlohmann::json{{"generation", ++generation_}, {"steps", list}}.dump();
        std::filesystem::rename(temporary, dir_.file("scenario.json"));
    }

    void awaitPort() const
    {
        if (waited_) {
            return;
        }
        waited_ = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = readFile(dir_.file("port"));
            if (!text.empty()) {
                port_ = static_cast<uint16_t>(std::stoi(text));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempDir dir_;
    std::string bind_;
    std::string scheme_;
    mutable std::optional<velto_test::ChildProcess> process_;
    int generation_ = 0;
    mutable bool waited_ = false;
    mutable uint16_t port_ = 0;
};

namespace detail {
using LbServerKey = std::tuple<std::string, std::string, int>; // certificate, bind, slot

inline std::map<LbServerKey, std::unique_ptr<LbServer>>& sharedLbServers()
{
    static std::map<LbServerKey, std::unique_ptr<LbServer>> servers;
    return servers;
}
} // namespace detail

// Starts, without waiting for them, the shared servers a test program will
// use (certificate, bind address, slot), so that they come up side by side.
inline void startSharedLbServers(const std::vector<std::tuple<std::string, std::string, int>>& keys)
{
    for (const auto& key : keys) {
        auto& server = detail::sharedLbServers()[key];
        if (!server) {
            server = std::make_unique<LbServer>(sharedTestPki(), nlohmann::json::array(), std::get<0>(key),
                                                std::get<1>(key), LbServer::Start::later);
        }
    }
}

// The test program's server for `certificate` (empty: plain HTTP) on `bind`,
// now serving `steps` with an empty request log. A test that needs two
// servers of the same kind at once takes another `slot` for the second.
inline LbServer& sharedLbServer(const nlohmann::json& steps, const std::string& certificate = "server",
                                const std::string& bind = "127.0.0.1", int slot = 0)
{
    auto& server = detail::sharedLbServers()[{certificate, bind, slot}];
    if (server && server->started() && !server->running()) {
        server.reset();
    }
    if (!server || !server->started()) {
        server = std::make_unique<LbServer>(sharedTestPki(), steps, certificate, bind, LbServer::Start::wait);
    }
    server->setScenario(steps);
    return *server;
}

// A fixture for tests against the shared servers: skips or fails without
// the tools, and checks the PKI before each test.
class LbServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_TEST_SERVER_TOOLS();
        ASSERT_TRUE(pki().ok()) << pki().error();
    }
    static const TestPki& pki() { return sharedTestPki(); }
    static LbServer& lbServer(const nlohmann::json& steps, const std::string& certificate = "server",
                              const std::string& bind = "127.0.0.1", int slot = 0)
    {
        return sharedLbServer(steps, certificate, bind, slot);
    }
};

} // namespace velto::testing
