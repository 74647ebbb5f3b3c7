#pragma once
// Threads that keep calling without pause until they are told to end, each
// with at most a bound of its calls still queued: what they call always has
// calls to run, and the memory those calls hold stays bounded. Each thread
// ends after 15 s whatever happens, so that a stop that waits for the calls
// to end shows as a long stop rather than as a test that hangs.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace velto_test {

class BusyCallers {
public:
    BusyCallers(int threads, int queuedAtMost) : queued_(threads), queuedAtMost_(queuedAtMost) {}
    ~BusyCallers() { stop(); }
    BusyCallers(const BusyCallers&) = delete;
    BusyCallers& operator=(const BusyCallers&) = delete;

    // Thread t makes its calls by call(t), each counted as queued before it
    // is made; what the call queues tells of its end by ran(t).
    void start(const std::function<void(int)>& call)
    {
        for (int t = 0; t < static_cast<int>(queued_.size()); t++) {
            threads_.emplace_back([this, t, call] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                while (calling_ && std::chrono::steady_clock::now() < end) {
                    if (queued_[t] >= queuedAtMost_) {
                        std::this_thread::yield();
                        continue;
                    }
                    queued_[t]++;
                    call(t);
                }
            });
        }
    }
    // Any thread: one call of thread t has run.
    void ran(int t) { queued_[t]--; }
    // Ends the calls and waits for the threads.
    void stop()
    {
        calling_ = false;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::atomic<bool> calling_{true};
    std::vector<std::atomic<int>> queued_;
    const int queuedAtMost_;
    std::vector<std::thread> threads_;
};

} // namespace velto_test
