#pragma once
// A program a test runs beside itself: forked and executed with its standard
// streams where the test wants them, waited for in bounded time, and ended
// for good when the object goes: its input closed, an optional signal, a
// grace to exit, then SIGKILL (to its whole group when it has one).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// The port that a program told to listen on port 0 wrote into its output
// right after `marker` (s_server: "ACCEPT 127.0.0.1:", socat -d -d:
// "listening on AF=2 127.0.0.1:"); 0 while it is not there yet.
inline uint16_t reportedPort(const std::string& output, const std::string& marker)
{
    const auto at = output.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const auto digits = at + marker.size();
    const auto past = output.find_first_not_of("0123456789", digits);
    if (past == std::string::npos || past == digits || past - digits > 5) {
        return 0;
    }
    const unsigned long port = std::stoul(output.substr(digits, past - digits));
    return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

struct ChildOptions {
    // Standard input on a pipe the test writes to; closing it is how many
    // programs are asked to end.
    bool pipeInput = false;
    // Standard output on a pipe the test reads, and standard error with it
    // when `errorToOutput`.
    bool pipeOutput = false;
    bool errorToOutput = false;
    // Standard output and error into this file instead (made afresh).
    std::string outputFile{};
    // A process group of its own, so that what it starts ends with it.
    bool ownGroup = false;
    // Killed when the test program ends, however it ends: for a program kept
    // for the whole test program.
    bool dieWithParent = false;
    // Sent first when the program is ended (0: only its input is closed).
    int stopSignal = 0;
    // How long it may take to exit before it is killed.
    std::chrono::milliseconds grace{5000};
};

class ChildProcess {
public:
    // `argv[0]` is looked up in PATH.
    ChildProcess(std::vector<std::string> argv, ChildOptions options = {}) : options_(std::move(options))
    {
        // Close-on-exec, so that programs started later do not hold these
        // pipes open; the child's own ends are duplicated onto 0 and 1.
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if ((options_.pipeInput && pipe2(in, O_CLOEXEC) != 0) ||
            (options_.pipeOutput && pipe2(out, O_CLOEXEC) != 0)) {
            closeAll(in);
            closeAll(out);
            return;
        }
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            if (options_.dieWithParent) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The parent may have gone before the line above.
                if (getppid() != parent) {
                    _exit(127);
                }
            }
            if (options_.ownGroup) {
                setpgid(0, 0);
            }
            if (in[0] >= 0) {
                dup2(in[0], 0);
            }
            if (out[1] >= 0) {
                dup2(out[1], 1);
                if (options_.errorToOutput) {
                    dup2(out[1], 2);
                }
            }
            if (!options_.outputFile.empty()) {
                int fd = open(options_.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
            }
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (in[0] >= 0) {
            close(in[0]);
        }
        if (out[1] >= 0) {
            close(out[1]);
        }
        input_ = in[1];
        output_ = out[0];
        if (pid_ < 0) {
            closeInput();
        }
    }
    ~ChildProcess()
    {
        end();
        if (output_ >= 0) {
            close(output_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    // The running child's process id, -1 once it has ended or failed to start.
    pid_t pid() const { return pid_; }
    // The pipe ends the test holds, -1 without a pipe.
    int input() const { return input_; }
    int output() const { return output_; }

    void writeInput(const std::string& text)
    {
        if (input_ >= 0) {
            (void)!write(input_, text.data(), text.size());
        }
    }
    void closeInput()
    {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    // Its exit status (-1 when a signal ended it) once it has ended, waiting
    // up to `limit`; empty while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    bool exited() { return waitExit(std::chrono::milliseconds(0)).has_value(); }
    // The exit status as last seen, without looking again.
    std::optional<int> status() const { return status_; }

    // The port the child reports in its output file (see reportedPort),
    // waiting up to `limit` for it; 0 when it ended or did not say in time.
    uint16_t portAfter(const std::string& marker, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream in(options_.outputFile);
            const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (const uint16_t port = reportedPort(output, marker); port != 0) {
                return port;
            }
            if (exited() || std::chrono::steady_clock::now() >= end) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Closes its input, sends the stop signal, waits the grace and kills it
    // if it is still there. Nothing when it has already ended.
    void end()
    {
        closeInput();
        if (pid_ <= 0) {
            return;
        }
        if (options_.stopSignal != 0) {
            ::kill(pid_, options_.stopSignal);
        }
        if (!waitExit(options_.grace)) {
            kill();
        }
    }
    // Kills it (and its group) at once and waits for it.
    void kill()
    {
        if (pid_ <= 0) {
            return;
        }
        ::kill(options_.ownGroup ? -pid_ : pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = -1;
    }

private:
    static void closeAll(int (&fds)[2])
    {
        for (int& fd : fds) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

    ChildOptions options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int input_ = -1;
    int output_ = -1;
};

} // namespace velto_test
