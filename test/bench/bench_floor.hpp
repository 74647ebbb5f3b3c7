#pragma once
// What a round trip costs before any code of ours runs: a hand-off between
// two threads of one process (the first wakes the second and sleeps until it
// is woken back), and a UDP ping-pong on loopback between two sockets. A
// request that crosses a thread boundary on each side pays the first on top
// of the second, so together they say how close a measured round trip can
// come to a reference that needs no hand-off. Both run in threads of the
// calling process, pinned as they are told; call them when the sides of the
// comparison are idle.

#include "bench_cpus.hpp"

#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace velto_bench {

namespace floor_detail {

inline void futexWait(std::atomic<int>& word, int value)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

inline void futexWake(std::atomic<int>& word)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until the word holds the value; a wait that meets another value returns at once.
inline void awaitValue(std::atomic<int>& word, int value)
{
    for (int seen = word.load(std::memory_order_acquire); seen != value; seen = word.load(std::memory_order_acquire)) {
        futexWait(word, seen);
    }
}

}  // namespace floor_detail

// The mean round trip in microseconds of count hand-offs there and back
// between a thread on the first CPU of the list and one on the last (the
// same CPU when the list has one): each side sleeps on a futex word until
// the other sets it and wakes it, as a thread that waits for another's
// answer does once its spin has given up.
inline double handOffRoundTripUs(const std::vector<int>& cpus, int count)
{
    std::atomic<int> turn{0};  // even: the first thread's move, odd: the second's
    std::thread answerer([&] {
        pinThisThread(cpus.empty() ? -1 : cpus.back());
        for (int i = 0; i < count; i++) {
            floor_detail::awaitValue(turn, 2 * i + 1);
            turn.store(2 * i + 2, std::memory_order_release);
            floor_detail::futexWake(turn);
        }
    });
    std::vector<int> first = cpus.empty() ? std::vector<int>{} : std::vector<int>{cpus.front()};
    double us = NAN;
    std::thread asker([&] {
        pinThisThread(first);
        // Both threads are on their CPUs and asleep before the clock starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++) {
            turn.store(2 * i + 1, std::memory_order_release);
            floor_detail::futexWake(turn);
            floor_detail::awaitValue(turn, 2 * i + 2);
        }
        us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
    });
    asker.join();
    answerer.join();
    return us;
}

// The mean round trip in microseconds of count datagrams of the size sent
// from a socket on the first CPUs to one on the second and straight back,
// each side blocked in recv until its datagram comes. NAN when a datagram
// went missing (loopback drops none unless the machine is starved).
inline double udpPingPongUs(const std::vector<int>& askerCpus, const std::vector<int>& answererCpus, int count,
                            size_t size)
{
    auto bound = [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        return fd;
    };
    auto portOf = [](int fd) {
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return a;
    };
    int askerFd = bound();
    int answererFd = bound();
    sockaddr_in askerAddress = portOf(askerFd);
    sockaddr_in answererAddress = portOf(answererFd);
    connect(askerFd, reinterpret_cast<sockaddr*>(&answererAddress), sizeof(answererAddress));
    connect(answererFd, reinterpret_cast<sockaddr*>(&askerAddress), sizeof(askerAddress));
    // A bounded wait for one datagram: false when none came within a second.
    auto receive = [size](int fd, std::vector<char>& buffer) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 1000) > 0 && recv(fd, buffer.data(), size, 0) == static_cast<ssize_t>(size);
    };
    std::atomic<bool> lost{false};
    std::thread answerer([&] {
        pinThisThread(answererCpus);
        std::vector<char> buffer(size);
        for (int i = 0; i < count && !lost; i++) {
            if (!receive(answererFd, buffer) || send(answererFd, buffer.data(), size, 0) != static_cast<ssize_t>(size)) {
                lost = true;
            }
        }
    });
    double us = NAN;
    std::thread asker([&] {
        pinThisThread(askerCpus);
        std::vector<char> buffer(size, 'p');
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count && !lost; i++) {
            if (send(askerFd, buffer.data(), size, 0) != static_cast<ssize_t>(size) || !receive(askerFd, buffer)) {
                lost = true;
            }
        }
        if (!lost) {
            us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
        }
    });
    asker.join();
    answerer.join();
    close(askerFd);
    close(answererFd);
    return us;
}

}  // namespace velto_bench
