#pragma once
// Where a DTLS link and its engines read the time and arm their deadlines. The
// core gives every link the steady clock and Boost timers on its I/O context;
// a test gives a virtual clock it moves itself, so that a whole handshake and
// exchange run without waiting.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace velto::connection {

class LinkTimers {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Handler = std::function<void()>;

    // One deadline at a time. Arming replaces the armed deadline; a replaced
    // or cancelled handler never runs, nor does one whose timer is gone. The
    // handler runs on the owner's thread and should hold its owner weakly.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void arm(TimePoint deadline, Handler handler) = 0;
        virtual void cancel() = 0;
    };

    virtual ~LinkTimers() = default;
    virtual TimePoint now() = 0;
    virtual std::unique_ptr<Timer> makeTimer() = 0;

    // The steady clock and Boost timers on `io`.
    static std::shared_ptr<LinkTimers> steady(boost::asio::io_context& io);
};

} // namespace velto::connection
