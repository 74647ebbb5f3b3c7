#pragma once
// The reference programs a benchmark runs beside our own code: found on the
// PATH, started with their output thrown away (or read, or watched in a log),
// and waited for.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velto_bench {

inline bool have(const char* program)
{
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The argument vector posix_spawn takes, ending in a null pointer.
inline std::vector<char*> argPointers(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// Starts a program; its pid, or -1. With ownGroup the program leads a process
// group of its own, so that it and the children it forks can be stopped
// together through the group of that pid. environment adds NAME=value
// entries to this process's environment.
inline pid_t spawn(const std::vector<std::string>& argv, bool ownGroup = false,
                   const std::vector<std::string>& environment = {})
{
    std::vector<char*> args = argPointers(argv);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; e++) {
        env.push_back(*e);
    }
    for (const auto& e : environment) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a program's end without reaping it, so that its counters in
// /proc can still be read; reap() then lets it go. The exit status, or -1.
inline int waitKeeping(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 || info.si_code != CLD_EXITED) {
        return -1;
    }
    return info.si_status;
}

inline void reap(pid_t pid)
{
    waitpid(pid, nullptr, 0);
}

// Runs a program to its end; the exit status, or -1.
inline int run(const std::vector<std::string>& argv)
{
    pid_t pid = spawn(argv);
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs a program to its end and gives what it wrote to standard output
// (standard error is thrown away, standard input is /dev/null); nothing when
// it could not start, did not exit with 0 or took longer than the limit, in
// which case it is killed.
inline std::optional<std::string> runForOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    std::vector<char*> args = argPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    bool inTime = started;
    while (inTime) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            inTime = false;
            break;
        }
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!started) {
        return std::nullopt;
    }
    if (!inTime) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!inTime || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

// True once the file holds the text, looked at every 50 ms up to the limit:
// for a program that writes its progress into a log.
inline bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// VmRSS of a process in KiB; 0 when it cannot be read.
inline int64_t residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return 0;
}

}  // namespace velto_bench
