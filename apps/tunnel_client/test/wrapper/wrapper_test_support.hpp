#pragma once
// What the object layer's tests share: a logger and an events callback that
// record what they get, and a connection set up for one port on 127.0.0.1.

#include <wrapper/velto_client_objects.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::client::test {

// The code of the VeltoException that the call throws, if it throws one.
template <typename Call>
std::optional<int> errorOf(Call call)
{
    try {
        call();
    } catch (const VeltoException& e) {
        return e.getErrorCode();
    }
    return std::nullopt;
}

// Options of a connection that tries only its direct candidate.
constexpr const char* kDirectOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";

class RecordingLogger : public Logger {
public:
    struct Entry {
        std::string severity;
        std::string message;
    };
    void log(LogMessage message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({message.getSeverity(), message.getMessage()});
        cv_.notify_all();
    }
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Index of the first message that contains the text, or -1.
    int find(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return findLocked(text);
    }
    bool waitFor(const std::string& text, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return findLocked(text) >= 0; });
    }

private:
    int findLocked(const std::string& text)
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            if (entries_[i].message.find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
};

class EventRecorder : public ConnectionEventsCallback {
public:
    void onEvent(int event) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // True once the event has been seen.
    bool waitFor(int event, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (int e : events_) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> events_;
};

// A connection with a fresh key that tries 127.0.0.1 on the port only.
inline std::shared_ptr<Connection> directConnection(Context& context, uint16_t port,
                                                    const std::string& options = kDirectOnly)
{
    std::shared_ptr<Connection> connection = context.createConnection();
    connection->setPrivateKey(context.createPrivateKey());
    connection->setOptions(options);
    connection->enableDirectCandidates();
    connection->addDirectCandidate("127.0.0.1", port);
    connection->endOfDirectCandidates();
    return connection;
}

} // namespace velto::client::test
