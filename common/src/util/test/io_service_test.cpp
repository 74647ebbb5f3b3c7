#include <util/io_service.hpp>
#include <util/spin_wait.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(IoService, IdleServiceStopsAtOnce)
{
    auto service = IoService::create("idle");
    auto start = clock_type::now();
    service->stop();
    EXPECT_LT(clock_type::now() - start, 400ms);
}

TEST(IoService, RunsPostedHandlersOnItsOwnThread)
{
    auto service = IoService::create("velto_client_callback");
    std::promise<bool> onThread;
    boost::asio::post(service->getIoContext(), [&] { onThread.set_value(service->isCurrentThread()); });
    EXPECT_TRUE(onThread.get_future().get());
    EXPECT_FALSE(service->isCurrentThread());
    EXPECT_EQ(service->getName(), "velto_client_callback");
}

TEST(IoService, LongHandlerForcesStopAndQueuedHandlersRunOnlyAfterRestart)
{
    auto service = IoService::create("busy");
    std::promise<void> started;
    std::atomic<bool> queuedRan{false};
    boost::asio::post(service->getIoContext(), [&] {
        started.set_value();
        std::this_thread::sleep_for(900ms);
    });
    boost::asio::post(service->getIoContext(), [&] { queuedRan = true; });
    started.get_future().wait();
    auto start = clock_type::now();
    service->stop();
    auto took = clock_type::now() - start;
    EXPECT_GE(took, 700ms) << "the join waits for the running handler";
    EXPECT_FALSE(queuedRan) << "the forced stop leaves queued handlers unrun";
    service->restart();
    for (int i = 0; i < 200 && !queuedRan; i++) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(queuedRan);
    service->stop();
    service->stop();
}

TEST(IoService, StopFromItsOwnThreadDoesNotDeadlock)
{
    auto service = IoService::create("self");
    std::promise<void> returned;
    boost::asio::post(service->getIoContext(), [&] {
        service->stop();
        returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(2s), std::future_status::ready);
    service.reset();
}

// A handler that asks the thread to stay awake for the next hand-off: the
// hand-offs of a burst keep being answered, work from the reactor (a timer)
// still runs, and a stop right after ends the thread at once.
TEST(IoService, StayingAwakeAnswersHandOffsAndStillStopsAtOnce)
{
    auto service = IoService::create("awake");
    auto& io = service->getIoContext();
    for (int i = 0; i < 1000; i++) {
        std::promise<void> answered;
        boost::asio::post(io, [&answered] {
            IoService::stayAwake();
            answered.set_value();
        });
        io.countHandOff();
        ASSERT_EQ(answered.get_future().wait_for(2s), std::future_status::ready) << "hand-off " << i;
    }
    std::promise<void> fired;
    boost::asio::steady_timer timer(io, 1ms);
    timer.async_wait([&fired](const boost::system::error_code&) { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(2s), std::future_status::ready);
    boost::asio::post(io, [] { IoService::stayAwake(); });
    auto start = clock_type::now();
    service->stop();
    EXPECT_LT(clock_type::now() - start, 400ms);
}

TEST(AdaptiveSpin, WindowCoversQuickWaitsAndFallsToTheFloorWhileWaitsAreLong)
{
    using std::chrono::microseconds;
    util::AdaptiveSpin spin(microseconds(1), microseconds(64));
    for (int i = 0; i < 10; i++) {
        spin.learn(microseconds(500));
    }
    EXPECT_EQ(spin.window(), microseconds(1)) << "long waits: spinning would not help";
    spin.learn(microseconds(20));
    EXPECT_EQ(spin.window(), microseconds(40)) << "a wait the ceiling covers: twice that wait";
    spin.learn(microseconds(3));
    EXPECT_EQ(spin.window(), microseconds(40)) << "a quick wait does not narrow the window";
    spin.learn(microseconds(50));
    EXPECT_EQ(spin.window(), microseconds(64));
    EXPECT_TRUE(spin.spin([] { return true; }));
}

TEST(IoService, ReleasedHandlersAreDestroyedUnrun)
{
    auto service = IoService::create("release");
    auto token = std::make_shared<int>(1);
    std::promise<void> started;
    std::atomic<bool> ran{false};
    boost::asio::post(service->getIoContext(), [&] {
        started.set_value();
        std::this_thread::sleep_for(700ms);
    });
    boost::asio::post(service->getIoContext(), [token, &ran] { ran = true; });
    started.get_future().wait();
    service->stop();
    EXPECT_EQ(token.use_count(), 2);
    service->releasePendingHandlers();
    EXPECT_EQ(token.use_count(), 1) << "the queued handler and what it holds are gone";
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace velto
