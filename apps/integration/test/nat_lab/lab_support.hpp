#pragma once
// Plumbing shared by the NAT lab's programs: a TCP forwarder that carries the
// client's HTTPS request from its own loopback across the NATs to the load
// balancer on the public namespace's loopback, small file helpers for the
// hand-over between the programs, and a bounded wait for the end of the
// program (standard input closed or the time up).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace velto::lab {

inline sockaddr_in ipv4(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written under another name and renamed, so a reader never sees half a file.
inline bool writeText(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        if (!out) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Accepts on `listenAddress` and joins each connection to a new connection
// to `target`, copying both ways until either side ends.
class TcpForwarder {
public:
    TcpForwarder(const std::string& listenAddress, const std::string& targetAddress, uint16_t targetPort)
        : target_(ipv4(targetAddress, targetPort))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = ipv4(listenAddress, 0);
        socklen_t length = sizeof(a);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpForwarder()
    {
        stopping_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : joins_) {
            t.join();
        }
    }
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    uint16_t port() const { return port_; }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            joins_.emplace_back([this, client] { join(client); });
        }
    }

    void join(int client)
    {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) != 0) {
            close(server);
            close(client);
            return;
        }
        int fds[2] = {client, server};
        bool open[2] = {true, true};
        char buffer[16384];
        while (!stopping_ && (open[0] || open[1])) {
            pollfd p[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                           {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
            if (poll(p, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                ssize_t n = recv(fds[i], buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    open[i] = false;
                    shutdown(fds[1 - i], SHUT_WR);
                    continue;
                }
                for (ssize_t sent = 0; sent < n;) {
                    ssize_t m = send(fds[1 - i], buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) {
                        open[0] = open[1] = false;
                        break;
                    }
                    sent += m;
                }
            }
        }
        close(client);
        close(server);
    }

    sockaddr_in target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> joins_;
};

// Blocks until standard input ends (the test closed it or went away) or the
// limit passes: every lab program ends by itself.
inline void waitForEndOfInput(std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (read(0, &c, 1) <= 0)) {
            return;
        }
    }
}

} // namespace velto::lab
