#pragma once
// A STUN server for tests: Debian's coturn started as `turnserver` with STUN
// only (no TURN relay, no authentication, no configuration file, no CLI),
// listening on two addresses and two ports so that the RFC 5780 tests
// (CHANGE-REQUEST, OTHER-ADDRESS) have somewhere to answer from. Stopped when
// the object goes away.

#include "child_process.h"
#include "velto_test_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_test {

class CoturnServer {
public:
    // `addresses`: the two listening addresses (the first answers, the second
    // is the OTHER-ADDRESS); `port` and port + 1 are used on each.
    CoturnServer(std::string primary, std::string alternate, uint16_t port, std::string netns = "")
        : primary_(std::move(primary)), alternate_(std::move(alternate)), port_(port)
    {
        logPath_ = "/tmp/velto-coturn-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".log";
        std::vector<std::string> args;
        if (!netns.empty()) {
            args = {"ip", "netns", "exec", netns};
        }
        std::vector<std::string> server = {"turnserver", "-n", "--stun-only", "--no-auth", "--no-cli",
                                           "--no-tls", "--no-dtls", "--no-tcp", "--listening-ip", primary_,
                                           "--listening-ip", alternate_, "--listening-port", std::to_string(port_),
                                           "--alt-listening-port", std::to_string(port_ + 1), "--log-file",
                                           logPath_, "--simple-log", "--no-software-attribute"};
        args.insert(args.end(), server.begin(), server.end());
        process_.emplace(std::move(args),
                         ChildOptions{.outputFile = logPath_, .stopSignal = SIGTERM, .grace = std::chrono::seconds(1)});
    }
    ~CoturnServer()
    {
        process_.reset();
        unlink(logPath_.c_str());
    }
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    static bool installed()
    {
        int status = 0;
        runCommand("command -v turnserver", &status);
        return status == 0;
    }

    // Waits (at most about 5 s) until the server answers a Binding Request on
    // its first address; only valid for a server in the test's own namespace.
    bool waitReady() const
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            return false;
        }
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        inet_pton(AF_INET, primary_.c_str(), &to.sin_addr);
        const uint8_t request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        bool ready = false;
        for (int i = 0; i < 25 && !ready; ++i) {
            sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            uint8_t answer[1500];
            ready = recv(fd, answer, sizeof(answer), 0) >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
        }
        close(fd);
        return ready;
    }

    uint16_t port() const { return port_; }
    const std::string& logPath() const { return logPath_; }

private:
    std::string primary_;
    std::string alternate_;
    uint16_t port_;
    std::string logPath_;
    std::optional<ChildProcess> process_;
};

// A port pair unlikely to collide with parallel test runs.
inline uint16_t coturnTestPort()
{
    return static_cast<uint16_t>(31000 + (getpid() % 8000) * 2);
}

} // namespace velto_test
