#include <util/io_service.hpp>
#include <util/spin_wait.hpp>
#include <util/udp_send_queue.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <testing/busy_callers.h>
#include <testing/processor_affinity.h>
#include <testing/ready_flood.h>

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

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

// 0, 1, ..., n - 1: the numbers one thread handed over, in its order.
std::vector<int> countingUpTo(int n)
{
    std::vector<int> numbers(n);
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

// Work handed over by a test: records its number, or that it was released unrun.
struct Numbered : HandOverQueue::Work {
    Numbered(std::function<void(int)> ran, int number)
        : Work{&Numbered::finish}, ran(std::move(ran)), number(number)
    {
    }
    static void finish(HandOverQueue::Work* work, bool run)
    {
        auto* self = static_cast<Numbered*>(work);
        self->ran(run ? self->number : -1);
        delete self;
    }
    std::function<void(int)> ran;
    int number;
};

// Hands over `count` pieces one after the other, each asking the thread to
// stay awake for the next and answering its caller; the first that was not
// answered within the limit, or -1.
int firstUnanswered(IoService::Context& io, int count, std::chrono::seconds limit)
{
    for (int i = 0; i < count; i++) {
        std::promise<void> answered;
        io.handOver(new Numbered(
            [&answered](int) {
                IoService::stayAwake();
                answered.set_value();
            },
            i));
        if (answered.get_future().wait_for(limit) != std::future_status::ready) {
            return i;
        }
    }
    return -1;
}

// A handler that asks the thread to stay awake for the next hand-over: the
// hand-overs of a burst keep being answered, work from the reactor (a timer)
// still runs, and a stop right after ends the thread at once.
TEST(IoService, StayingAwakeAnswersHandOversAndStillStopsAtOnce)
{
    auto service = IoService::create("awake");
    auto& io = service->getIoContext();
    EXPECT_EQ(firstUnanswered(io, 1000, 2s), -1);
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

// A thread moved to one processor while it runs stops spinning within the
// recheck time: its spin would only keep the thread it waits for off that
// processor.
TEST(SpinWait, AThreadMovedToOneProcessorStopsSpinning)
{
    const cpu_set_t all = velto_test::allowedProcessors();
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "this process may run on one processor only";
    }
    bool before = false, after = true, spun = true;
    std::chrono::steady_clock::duration spinTook{};
    std::thread moved([&] {
        before = util::spinningHelps();
        const cpu_set_t one = velto_test::firstProcessorOf(all);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        std::this_thread::sleep_for(150ms);
        after = util::spinningHelps();
        auto start = clock_type::now();
        spun = util::spinUntil(std::chrono::seconds(1), [] { return false; });
        spinTook = clock_type::now() - start;
    });
    moved.join();
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    EXPECT_FALSE(spun);
    EXPECT_LT(spinTook, 100ms) << "a thread on one processor does not spin";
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

// Work a handler leaves for after its return runs right after it, before a
// handler the first one posted, and work it leaves in turn runs in the same
// round; a thread that no service drives is told to post instead.
TEST(IoService, WorkLeftByAHandlerRunsRightAfterItAndBeforeTheNextHandler)
{
    auto service = IoService::create("after");
    std::vector<std::string> order;
    std::promise<void> done;
    struct Step {
        std::vector<std::string>* order;
        const char* name;
        Step* next;
    };
    Step second{&order, "second work", nullptr};
    Step first{&order, "first work", &second};
    auto work = [](void* argument) {
        auto* step = static_cast<Step*>(argument);
        step->order->push_back(step->name);
        if (step->next != nullptr) {
            EXPECT_TRUE(IoService::runAfterHandler(+[](void* a) {
                auto* s = static_cast<Step*>(a);
                s->order->push_back(s->name);
            }, step->next));
        }
    };
    boost::asio::post(service->getIoContext(), [&] {
        boost::asio::post(service->getIoContext(), [&] {
            order.push_back("next handler");
            done.set_value();
        });
        EXPECT_TRUE(IoService::runAfterHandler(work, &first));
        order.push_back("handler");
    });
    ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "first work", "second work", "next handler"}));

    boost::asio::io_context plain;
    bool refused = false;
    boost::asio::post(plain, [&refused] { refused = !IoService::runAfterHandler(+[](void*) {}, nullptr); });
    plain.run();
    EXPECT_TRUE(refused);
}

// Threads handing work to one service, some while its thread handles a
// flood of its own handlers, some while it sleeps: each thread's work runs
// on the service's thread in the order that thread handed it over, none is
// lost, and none waits for an unrelated wake-up.
TEST(IoService, HandOversRunInEachThreadsOrderOnTheServiceThread)
{
    auto service = IoService::create("handover");
    auto& io = service->getIoContext();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> ran{0};
    std::atomic<bool> offThread{false};
    std::atomic<bool> flooding{true};
    std::function<void()> flood = [&] {
        if (flooding) {
            boost::asio::post(io, flood);
        }
    };
    boost::asio::post(io, flood);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                io.handOver(new Numbered(
                    [&, t](int number) {
                        offThread = offThread || !service->isCurrentThread();
                        seen[t].push_back(number);
                        ran++;
                    },
                    i));
                if (i == kEach / 2 && t == 0) {
                    flooding = false;
                }
                if (i % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 400 && ran < kThreads * kEach; i++) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(ran, kThreads * kEach) << "hand-overs left waiting";
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seen[t], countingUpTo(kEach)) << "thread " << t;
    }

    // Handed over while the service sleeps, one at a time: each is answered
    // without any other wake-up.
    for (int i = 0; i < 50; i++) {
        std::promise<void> answered;
        io.handOver(new Numbered([&answered](int) { answered.set_value(); }, i));
        ASSERT_EQ(answered.get_future().wait_for(2s), std::future_status::ready) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// What a piece of handed-over work leaves through postFollowUp runs right
// after it and before the next piece, however many handlers are ready, and
// what that leaves runs behind it in turn; a piece that runs its follow-ups
// itself finds them done. Posted from an ordinary handler it is a post.
TEST(IoService, FollowUpsRunRightAfterTheirPieceWhateverIsReady)
{
    auto service = IoService::create("follow");
    auto& io = service->getIoContext();
    velto_test::ReadyFlood flood(io, 40);
    std::vector<std::string> order;
    std::promise<void> done;
    auto note = [&order](const char* what) { return [&order, what] { order.push_back(what); }; };
    io.handOver(new Numbered(
        [&](int) {
            IoService::postFollowUp(io, [&] {
                order.push_back("first's follow-up");
                IoService::postFollowUp(io, note("its own follow-up"));
            });
            IoService::postFollowUp(boost::asio::any_io_executor(io.get_executor()), note("first's second follow-up"));
            order.push_back("first");
        },
        1));
    io.handOver(new Numbered(
        [&](int) {
            IoService::postFollowUp(io, note("follow-up run by its piece"));
            IoService::runFollowUps();
            order.push_back("second, after running its follow-ups");
        },
        2));
    io.handOver(new Numbered(
        [&](int) {
            order.push_back("third");
            boost::asio::post(io, [&] {
                IoService::postFollowUp(io, note("posted by a handler"));
                boost::asio::post(io, [&] {
                    order.push_back("handler posted after it");
                    done.set_value();
                });
            });
        },
        3));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "first's follow-up", "first's second follow-up",
                                               "its own follow-up", "follow-up run by its piece",
                                               "second, after running its follow-ups", "third",
                                               "posted by a handler", "handler posted after it"}));
}

// A thread that stays awake for the next hand-over runs what is ready first,
// but not for as long as handlers keep posting more: while the context never
// runs out of ready handlers, hand-overs are still answered.
TEST(IoService, StayingAwakeAmongHandlersThatKeepPostingStillAnswersHandOvers)
{
    auto service = IoService::create("awake flood");
    auto& io = service->getIoContext();
    velto_test::ReadyFlood flood(io, 40);
    EXPECT_EQ(firstUnanswered(io, 100, 5s), -1);
}

// Threads that keep handing work over without pause do not hold a stop up:
// once the grace has passed the drain ends within the piece it runs, and
// what is still queued runs after the restart, in each thread's order.
TEST(IoService, AForcedStopEndsADrainThatKeepsGettingWork)
{
    auto service = IoService::create("busy drain");
    auto& io = service->getIoContext();
    constexpr int kThreads = 3;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<int> pushed(kThreads, 0);
    velto_test::BusyCallers callers(kThreads, 500);
    callers.start([&](int t) {
        io.handOver(new Numbered(
            [&, t](int number) {
                // Slower than handing over, so that the queue is never found
                // empty; -1 is work released unrun.
                const auto until = clock_type::now() + std::chrono::microseconds(5);
                while (number >= 0 && clock_type::now() < until) {
                }
                if (number >= 0) {
                    seen[t].push_back(number);
                }
                callers.ran(t);
            },
            pushed[t]++));
    });
    std::this_thread::sleep_for(100ms);
    const auto start = clock_type::now();
    service->stop();
    const auto took = clock_type::now() - start;
    callers.stop();
    EXPECT_LT(took, 5s) << "the grace is 500 ms";
    service->restart();
    std::promise<void> drained;
    io.handOver(new Numbered([&drained](int) { drained.set_value(); }, 0));
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seen[t], countingUpTo(pushed[t])) << "thread " << t;
    }
    service->stop();
}

// A context that a plain thread runs (a test's own run) drains what is
// handed over too, and one that is destroyed releases unrun what it still
// holds.
TEST(IoService, HandOversOutsideAServiceAndAtTheEnd)
{
    std::vector<int> order;
    {
        IoService::Context io;
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 3; i++) {
                io.handOver(new Numbered([&order](int n) { order.push_back(n); }, round * 10 + i));
            }
            io.restart();
            io.run();
        }
        io.handOver(new Numbered([&order](int n) { order.push_back(n); }, 99));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11, 12, -1})) << "-1: released unrun";
}

// The datagrams a handler sends leave once it has returned at the latest (the
// first of them at once): a handler it posted before sending them finds them
// arrived; on a thread that no service drives the rest still leaves, behind
// the handlers queued before.
TEST(UdpSendQueue, DatagramsLeaveWhenTheirHandlerReturns)
{
    using boost::asio::ip::udp;
    auto check = [](boost::asio::io_context& io, const std::function<void()>& run, bool leaveAtReturn) {
        udp::socket receiver(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        udp::socket sender(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        util::UdpSendQueue queue(sender);
        const std::vector<uint8_t> bytes{1, 2, 3};
        std::atomic<int> sent{0};
        std::promise<int> seen;
        boost::asio::post(io, [&] {
            boost::asio::post(io, [&] {
                uint8_t buffer[16];
                int arrived = 0;
                while (recv(receiver.native_handle(), buffer, sizeof(buffer), MSG_DONTWAIT) == 3) {
                    arrived++;
                }
                seen.set_value(arrived);
            });
            for (int i = 0; i < 2; i++) {
                queue.send(bytes, receiver.local_endpoint(),
                           [&sent](const boost::system::error_code& ec) { sent += ec ? 0 : 1; }, nullptr);
            }
        });
        auto arrived = seen.get_future();
        run();
        ASSERT_EQ(arrived.wait_for(2s), std::future_status::ready);
        if (leaveAtReturn) {
            EXPECT_EQ(arrived.get(), 2);
        } else {
            // The first at once; the second too when the machine paused
            // between the two sends for longer than the hold.
            EXPECT_GE(arrived.get(), 1);
        }
        for (int i = 0; i < 200 && sent < 2; i++) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(sent, 2);
    };
    auto service = IoService::create("send");
    check(service->getIoContext(), [] {}, true);
    std::promise<void> stopped;
    boost::asio::post(service->getIoContext(), [&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
    service->stop();

    boost::asio::io_context plain;
    check(plain, [&plain] { plain.run(); }, false);
}

} // namespace
} // namespace velto
