#pragma once
// Helpers of the TCP tunnel tests and benchmark: a connected client and a
// started device on loopback, blocking socket helpers with bounded waits, and
// a small TCP server whose connections each run a handler on a thread.

#include "integration_support.hpp"
#include "tcp_tunnel_device.hpp"

#include <testing/child_process.h>
#include <util/test/run_command.hpp>

#include <velto_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {

// A test that needs a program it cannot find fails on CI and is skipped
// elsewhere.
#define VELTO_REQUIRE_PROGRAM(name)                                                      \
    do {                                                                                 \
        if (!::velto::testing::haveProgram(name)) {                                      \
            const char* ci = std::getenv("CI");                                          \
            if (ci != nullptr && std::string(ci) == "true") {                            \
                FAIL() << (name) << " is not installed (make deps installs it)";         \
            }                                                                            \
            GTEST_SKIP() << (name) << " is not installed";                               \
        }                                                                                \
    } while (0)

constexpr const char* kLoopbackOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";

// How a read to the end of a local connection ended.
enum class End { ORDERLY, RESET, TIMEOUT };

inline sockaddr_in loopbackAddress(uint16_t port, const char* address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A socket bound to 127.0.0.1 (port 0: a free one) and listening; -1 when
// the port is taken. *bound gets the port.
inline int listenLoopback(uint16_t port, uint16_t* bound, int backlog = 64)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackAddress(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *bound = ntohs(a.sin_port);
    return fd;
}

// A port that nothing listens on right now. Another program may take it
// before it is bound, so it is only for a server that cannot tell a port it
// was given as 0, and a start that finds it taken is tried again with a new
// one; other servers bind port 0 and tell the port they got
// (ChildProcess::portAfter).
inline uint16_t freeTcpPort()
{
    uint16_t port = 0;
    close(listenLoopback(0, &port));
    return port;
}

// A connected socket, or -1.
inline int connectTo(uint16_t port, const char* address = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackAddress(port, address);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer ends the connection or the time runs out.
inline End readToEnd(int fd, std::string* received = nullptr, int timeoutMs = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return End::TIMEOUT;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            if (received != nullptr) {
                received->append(buffer, static_cast<size_t>(n));
            }
            continue;
        }
        return n == 0 ? End::ORDERLY : End::RESET;
    }
}

// Closes with RST: linger with a zero timeout.
inline void resetClose(int fd)
{
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close(fd);
}

// Bytes that differ from one offset to the next, seeded so that two
// transfers carry different data.
inline std::string pattern(size_t size, uint32_t seed)
{
    std::string s(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Listens on 127.0.0.1 on a free port; every accepted connection runs the
// handler on a thread of its own with the connected socket; the sockets are
// closed when the server is destroyed.
class TcpServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit TcpServer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = listenLoopback(0, &port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpServer()
    {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& connection : connections_) {
            // Wakes handlers still blocked on their socket.
            shutdown(connection.fd, SHUT_RDWR);
        }
        for (auto& connection : connections_) {
            connection.thread.join();
            close(connection.fd);
        }
    }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    // Echoes until the peer ends its side, then ends its own.
    static void echo(int fd)
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !sendAll(fd, buffer, static_cast<size_t>(n))) {
                break;
            }
        }
        shutdown(fd, SHUT_WR);
    }

private:
    struct Connection {
        int fd;
        std::thread thread;
    };

    void acceptLoop()
    {
        while (!stopping_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            accepted_++;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back({fd, std::thread([this, fd] { handler_(fd); })});
        }
    }

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<Connection> connections_;
};

// A command run by the shell in a process group of its own, killed with the
// group when the object goes; its standard output and error go to the file
// when one is named.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& command, std::string outputFile = {})
        : process_({"/bin/sh", "-c", command},
                   {.outputFile = std::move(outputFile), .ownGroup = true, .grace = std::chrono::milliseconds(0)})
    {
    }

    pid_t pid() const { return process_.pid(); }
    // The port a server bound to port 0 wrote into its output right after
    // `marker` (socat -d -d: "listening on AF=2 127.0.0.1:"; python's
    // http.server run with -u: "port "); 0 when it did not come in time.
    uint16_t portAfter(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return process_.portAfter(marker, limit);
    }

    void kill() { process_.kill(); }
    // True when the process ended within the time.
    bool waitExit(std::chrono::milliseconds limit) { return process_.waitExit(limit).has_value(); }

private:
    velto_test::ChildProcess process_;
};

// Waits until something listens on the port, without connecting to it (a
// one-shot server would take the probe for its client): a bind fails then.
inline bool waitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(port);
        bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
        close(fd);
        if (taken) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A started device, authorization answered by a responder, and a client
// context with one connection connected to the device.
class TunnelSetup {
public:
    explicit TunnelSetup(AuthorizationResponder::Policy policy = AuthorizationResponder::ALLOW)
    {
        if (device.device == nullptr || device.start() != VELTO_DEVICE_OK) {
            return;
        }
        authorization = std::make_unique<AuthorizationResponder>(device.device, policy);
        client = velto_client_new();
        char* key = nullptr;
        velto_client_create_private_key(client, &key);
        std::string clientKey = key != nullptr ? key : "";
        velto_client_string_free(key);
        connection = velto_client_connection_new(client);
        velto_client_connection_set_options(connection, kLoopbackOnly);
        velto_client_connection_set_private_key(connection, clientKey.c_str());
        velto_client_connection_enable_direct_candidates(connection);
        velto_client_connection_add_direct_candidate(connection, "127.0.0.1", device.localPort);
        velto_client_connection_end_of_direct_candidates(connection);
        VeltoClientFuture* f = future();
        velto_client_connection_connect(connection, f);
        connected = velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK;
    }
    ~TunnelSetup()
    {
        for (auto* t : tunnels) {
            velto_client_tcp_tunnel_free(t);
        }
        if (connection != nullptr) {
            velto_client_connection_free(connection);
        }
        for (auto* f : futures) {
            velto_client_future_free(f);
        }
        if (client != nullptr) {
            velto_client_stop(client);
            velto_client_free(client);
        }
        authorization.reset();
    }
    TunnelSetup(const TunnelSetup&) = delete;
    TunnelSetup& operator=(const TunnelSetup&) = delete;

    VeltoClientFuture* future()
    {
        futures.push_back(velto_client_future_new(client));
        return futures.back();
    }
    VeltoClientTcpTunnel* tunnel()
    {
        tunnels.push_back(velto_client_tcp_tunnel_new(connection));
        return tunnels.back();
    }
    VeltoClientError open(VeltoClientTcpTunnel* t, const char* service, uint16_t port = 0)
    {
        VeltoClientFuture* f = future();
        velto_client_tcp_tunnel_open(t, f, service, port);
        return velto_client_future_timed_wait(f, 10000);
    }
    VeltoClientError closeTunnel(VeltoClientTcpTunnel* t)
    {
        VeltoClientFuture* f = future();
        velto_client_tcp_tunnel_close(t, f);
        return velto_client_future_timed_wait(f, 10000);
    }
    // The listening port, 0 when the tunnel has none.
    uint16_t port(VeltoClientTcpTunnel* t)
    {
        uint16_t p = 0;
        return velto_client_tcp_tunnel_get_local_port(t, &p) == VELTO_CLIENT_EC_OK ? p : 0;
    }

    // Declared first: destroyed last, after everything that uses it.
    LoopbackDevice device;
    std::unique_ptr<AuthorizationResponder> authorization;
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    bool connected = false;
    std::vector<VeltoClientTcpTunnel*> tunnels;
    std::vector<VeltoClientFuture*> futures;
};

} // namespace velto::integration
