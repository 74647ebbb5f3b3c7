#pragma once
// One Boost.Asio execution context driven by exactly one thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto {

class IoService {
public:
    // An io_context whose queued handlers can be destroyed without running them.
    class Context : public boost::asio::io_context {
    public:
        void releaseHandlers()
        {
            shutdown();
            destroy();
        }
    };

    struct RunState {
        Context ioContext;
        std::mutex mutex;
        std::condition_variable cond;
        bool stopped = false;
    };

    static std::shared_ptr<IoService> create(const std::string& name);
    ~IoService();
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    boost::asio::io_context& getIoContext() { return state_->ioContext; }
    bool isCurrentThread() const;
    const std::string& getName() const { return name_; }

    // Lets the thread run out of work for up to 500 ms, then stops the execution
    // context and joins. Called on the service's own thread it returns at once
    // and leaves the ending to a detached finishing thread.
    void stop();
    // A new thread on the same execution context; handlers left queued by a
    // forced stop run on it.
    void restart();
    // After a final stop: destroys every handler still queued, unrun, so that
    // what they hold is released. Nothing may be posted to the service after it.
    void releasePendingHandlers();

private:
    explicit IoService(std::string name);
    void start();
    static void threadMain(std::shared_ptr<RunState> state, std::string name) noexcept;

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::shared_ptr<RunState> state_;
    std::optional<WorkGuard> work_;
    std::optional<std::thread> thread_;
    std::thread::id threadId_;
    std::string name_;
};

} // namespace velto
