#pragma once
// Counts the callbacks of client futures, so that each resolution can be
// checked to have happened exactly once.

#include <velto_client.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::testing {

// Counts how often each future's callback runs.
class CallbackCounter {
public:
    static void callback(VeltoClientFuture* future, VeltoClientError, void* userData)
    {
        auto* self = static_cast<CallbackCounter*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->counts_[future]++;
    }
    int count(VeltoClientFuture* future)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[future];
    }
    // Waits a moment for callbacks still on their way, then checks every one ran once.
    bool allOnce(const std::vector<VeltoClientFuture*>& futures)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            bool ready = true;
            for (auto* f : futures) {
                ready = ready && count(f) >= 1;
            }
            if (ready || std::chrono::steady_clock::now() > end) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Late duplicates would show up within this grace.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (auto* f : futures) {
            if (count(f) != 1) {
                return false;
            }
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::map<VeltoClientFuture*, int> counts_;
};

} // namespace velto::testing
