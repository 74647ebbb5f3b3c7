/*
 * Runs callbacks at steady-clock deadlines through Boost timers on a caller's I/O context. Each
 * timer has a counter that arming and cancelling both advance, and each wait remembers the value
 * it was armed with, so a completion already queued when the timer changed does nothing. The
 * factory only borrows the I/O context, which must outlive it.
 */
#include "link_timers.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace velto::connection {

namespace {

class SteadyTimer final : public LinkTimers::Timer {
public:
    explicit SteadyTimer(boost::asio::io_context& io) : timer_(io), generation_(std::make_shared<uint64_t>(0)) {}
    ~SteadyTimer() override { timer_.cancel(); }

    void arm(LinkTimers::TimePoint deadline, LinkTimers::Handler handler) override
    {
        // Armed as 1 and then again as 2, the wait that holds 1 finds 2 and returns.
        uint64_t armed = ++*generation_;
        timer_.expires_at(deadline);
        // A wait that already completed cannot be cancelled any more; the
        // generation tells its handler that it was replaced or cancelled.
        timer_.async_wait([generation = std::weak_ptr<uint64_t>(generation_), armed,
                           handler = std::move(handler)](const boost::system::error_code& ec) {
            // The lock fails once the timer object is gone, because waits hold the counter only
            // weakly.
            auto current = generation.lock();
            if (ec || !current || *current != armed) {
                return;
            }
            handler();
        });
    }

    void cancel() override
    {
        ++*generation_;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<uint64_t> generation_;
};

class SteadyLinkTimers final : public LinkTimers {
public:
    explicit SteadyLinkTimers(boost::asio::io_context& io) : io_(io) {}
    TimePoint now() override { return Clock::now(); }
    std::unique_ptr<Timer> makeTimer() override { return std::make_unique<SteadyTimer>(io_); }

private:
    boost::asio::io_context& io_;
};

} // namespace

std::shared_ptr<LinkTimers> LinkTimers::steady(boost::asio::io_context& io)
{
    return std::make_shared<SteadyLinkTimers>(io);
}

} // namespace velto::connection
