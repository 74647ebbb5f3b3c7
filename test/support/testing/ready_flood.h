#pragma once
// Handlers that stay ready in an execution context: each posts itself again
// until the flood ends, so that that many are always queued ahead of what is
// posted meanwhile, as on a core thread busy with its reactor.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto_test {

class ReadyFlood {
public:
    ReadyFlood(boost::asio::io_context& io, int count) : io_(io), running_(count)
    {
        for (int i = 0; i < count; i++) {
            post();
        }
    }
    // Waits, at most two seconds, until every handler has seen the end.
    ~ReadyFlood()
    {
        stopping_ = true;
        for (int i = 0; i < 2000 && running_ > 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ReadyFlood(const ReadyFlood&) = delete;
    ReadyFlood& operator=(const ReadyFlood&) = delete;

private:
    void post()
    {
        boost::asio::post(io_, [this] {
            if (stopping_) {
                running_--;
            } else {
                post();
            }
        });
    }

    boost::asio::io_context& io_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_;
};

} // namespace velto_test
