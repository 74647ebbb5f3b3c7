#pragma once
// One side of a comparison in a process of its own, pinned to its CPU: forked
// before the benchmark starts any thread, so that what it spends can be
// counted apart from the other side (bench_costs.hpp, by its pid). The side
// serves on a port that it reports once (0: it failed), answers the
// benchmark's questions with a figure of its own if it has one, and runs
// until it is told to stop or the benchmark goes away.

#include "bench_cpus.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace velto_bench {

class SideProcess {
public:
    // serve(answer, wait): answer(port) once ready, then wait() or
    // wait(report) returns when the side should stop.
    template <typename Serve>
    SideProcess(int cpu, Serve serve) : SideProcess(std::vector<int>{cpu}, serve)
    {
    }
    template <typename Serve>
    SideProcess(const std::vector<int>& cpus, Serve serve)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pinThisThread(cpus);
            int control = pair[1];
            auto answer = [control](uint16_t port) { (void)!write(control, &port, sizeof(port)); };
            // Serves the parent's questions (report) until it says stop.
            auto wait = [control](const std::function<double()>& report = nullptr) {
                char command = 0;
                while (read(control, &command, 1) == 1 && command != 'q') {
                    double value = report ? report() : 0;
                    (void)!write(control, &value, sizeof(value));
                }
            };
            serve(answer, wait);
            _exit(0);
        }
        close(pair[1]);
        control_ = pair[0];
        if (pid_ < 0 || read(control_, &port_, sizeof(port_)) != sizeof(port_)) {
            port_ = 0;
        }
    }
    ~SideProcess()
    {
        if (control_ >= 0) {
            (void)!write(control_, "q", 1);
            close(control_);
        }
        if (pid_ > 0) {
            // The side stops its runtime on the way out; a stuck one is killed.
            for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
                usleep(10000);
            }
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;

    // What the side's report function answers now; 0 without one.
    double report()
    {
        double value = 0;
        if (write(control_, "r", 1) != 1 || read(control_, &value, sizeof(value)) != sizeof(value)) {
            return 0;
        }
        return value;
    }

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    bool ready() const { return port_ != 0; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    uint16_t port_ = 0;
};

}  // namespace velto_bench
