/*
 * Tests how a future reports the outcome of an operation: through its error code, through waits
 * and through a callback on the callback thread. The tests play the operation themselves, calling
 * reset for its start and resolve for its end on the ApiFuture behind the handle. A callback set
 * after the reset is delivered once the future is resolved, whichever of the two comes first. The
 * last tests cover the stop, after which callbacks are refused or dropped, and two of them use a
 * weak pointer to check that nothing keeps the context alive.
 */
#include "api_test_support.hpp"

#include <api/api_future.hpp>
#include <util/common_error.hpp>
#include <util/queue.hpp>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Filled on the callback thread and read by the test, hence the atomics. future is a plain
// pointer, so read it only after calls has gone up. context must be set before the record is
// handed to a future, because recordCallback uses it.
struct CallbackRecord {
    std::atomic<int> calls{0};
    std::atomic<int> error{-1};
    std::atomic<bool> onCallbackThread{false};
    api::ApiContext* context = nullptr;
    VeltoClientFuture* future = nullptr;
};

void recordCallback(VeltoClientFuture* future, VeltoClientError error, void* data)
{
    auto* r = static_cast<CallbackRecord*>(data);
    r->onCallbackThread = r->context->isCallbackThread();
    r->future = future;
    r->error = error;
    // Counted last: tests wait for this number, and by then the other fields are complete.
    r->calls++;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Checks every 2 ms until the limit. The return evaluates the condition once more, so a
    // success during the last sleep still counts.
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

class FutureTest : public testing::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        handle = velto_client_future_new(client);
        ASSERT_NE(handle, nullptr);
        record.context = &ctx();
    }
    void TearDown() override
    {
        // A test that frees the future itself sets handle to null, which prevents a second free
        // here. The future goes before the base class takes down the client.
        if (handle) {
            velto_client_future_free(handle);
        }
        ClientFixture::TearDown();
    }
    api::ApiFuture& future() { return *api::ApiFuture::fromHandle(handle); }
    // Resolves on the core thread, as an operation's completion does.
    void completeOnCore(boost::system::error_code ec)
    {
        // The wait ends after resolve has run, so the future is resolved when this returns and the
        // captured pointer does not outlive the call.
        api::postAndWait(ctx().getCoreIoContext(), [this, ec] { future().resolve(ec); });
    }

    VeltoClientFuture* handle = nullptr;
    CallbackRecord record;
};

TEST_F(FutureTest, NewFutureIsNotResolved)
{
    EXPECT_EQ(velto_client_future_error_code(handle), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    EXPECT_EQ(velto_client_future_ready(handle), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    auto start = std::chrono::steady_clock::now();
    // Zero and negative durations only look at the state: both calls together must take less than
    // 50 ms.
    EXPECT_EQ(velto_client_future_timed_wait(handle, 0), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    EXPECT_EQ(velto_client_future_timed_wait(handle, -5), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    // A wait that runs out gives the same code as a look at an unresolved future, not a timeout
    // error.
    EXPECT_EQ(velto_client_future_timed_wait(handle, 100), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
}

TEST_F(FutureTest, ResolvedFutureKeepsAnsweringUntilReset)
{
    future().reset();
    completeOnCore(make_error_code(CommonError::ok));
    // Reading does not use up the result, so the two calls that follow give the same answer until
    // the next reset.
    EXPECT_EQ(velto_client_future_wait(handle), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_future_error_code(handle), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_future_timed_wait(handle, 10), VELTO_CLIENT_EC_OK);
    future().reset();
    EXPECT_EQ(velto_client_future_error_code(handle), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    // TIMEOUT here is the operation's own result, handed on by the wait; a wait that expires reads
    // FUTURE_NOT_RESOLVED instead.
    completeOnCore(make_error_code(CommonError::timeout));
    EXPECT_EQ(velto_client_future_wait(handle), VELTO_CLIENT_EC_TIMEOUT);
    // A success of any category reads OK.
    future().reset();
    completeOnCore(make_error_code(QueueError::ok));
    EXPECT_EQ(velto_client_future_wait(handle), VELTO_CLIENT_EC_OK);
}

TEST_F(FutureTest, TimedWaitReturnsWhenResolvedAndSaturatesHugeDurations)
{
    future().reset();
    std::thread later([this] {
        std::this_thread::sleep_for(100ms);
        completeOnCore(make_error_code(CommonError::closed));
    });
    auto start = std::chrono::steady_clock::now();
    // A huge duration must not overflow into a deadline in the past.
    EXPECT_EQ(velto_client_future_timed_wait(handle, std::numeric_limits<int64_t>::max()), VELTO_CLIENT_EC_CLOSED);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is 80 and not 100 ms because the other thread may have begun its sleep
    // before start was taken.
    EXPECT_GE(took, 80ms);
    EXPECT_LT(took, 3s);
    later.join();
}

TEST_F(FutureTest, CallbackSetBeforeTheStartIsDiscardedByTheReset)
{
    velto_client_future_set_callback(handle, &recordCallback, &record);
    future().reset(); // the start of an operation
    completeOnCore(make_error_code(CommonError::ok));
    // Leaves time for a callback that was wrongly kept to run before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(record.calls, 0);
}

TEST_F(FutureTest, CallbackAfterResolutionRunsOnceOnTheCallbackThread)
{
    future().reset();
    completeOnCore(make_error_code(CommonError::not_found));
    // The future is already resolved, so it is this call that queues the callback.
    EXPECT_EQ(velto_client_future_set_callback2(handle, &recordCallback, &record), VELTO_CLIENT_EC_OK);
    ASSERT_TRUE(waitFor([&] { return record.calls.load() == 1; }));
    // Waits on after the first call, so that a second delivery would show in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.error, VELTO_CLIENT_EC_NOT_FOUND);
    EXPECT_TRUE(record.onCallbackThread);
    EXPECT_EQ(record.future, handle);
}

TEST_F(FutureTest, ReplacedCallbackNeverRuns)
{
    CallbackRecord first;
    first.context = &ctx();
    future().reset();
    velto_client_future_set_callback(handle, &recordCallback, &first);
    velto_client_future_set_callback(handle, &recordCallback, &record);
    completeOnCore(make_error_code(CommonError::ok));
    ASSERT_TRUE(waitFor([&] { return record.calls.load() == 1; }));
    // Delivery has taken place by now, since record was called, so a zero here means that the
    // second setter replaced the first callback rather than adding to it.
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(record.error, VELTO_CLIENT_EC_OK);
}

TEST_F(FutureTest, FreedFutureStillCallsBackWithAValidHandle)
{
    future().reset();
    velto_client_future_set_callback(handle, &recordCallback, &record);
    auto operation = future().shared_from_this(); // what an operation in flight holds
    velto_client_future_free(handle);
    // Keeps the address for the comparison at the end; the future itself must not be used through
    // it any more.
    VeltoClientFuture* freed = handle;
    handle = nullptr;
    api::postAndWait(ctx().getCoreIoContext(), [operation] { operation->resolve(make_error_code(CommonError::ok)); });
    // The test gives up its own reference without waiting for the callback, so a callback that is
    // still queued has to keep the future alive by itself.
    operation.reset();
    ASSERT_TRUE(waitFor([&] { return record.calls.load() == 1; }));
    EXPECT_EQ(record.future, freed);
}

// After the stop neither setter takes the callback: set_callback2 says so,
// set_callback gives no sign. Whether the future resolved before or after the
// stop, the callback never runs, while the future itself still answers.
TEST_F(FutureTest, AfterStopNoCallbackRunsAndOnlySetCallback2Says)
{
    // The four cases combine both setters with both orders of resolution and stop.
    struct Case {
        const char* name;
        bool secondSetter;
        bool resolvedBeforeStop;
    } cases[] = {
        {"set_callback2, resolved after the stop", true, false},
        {"set_callback2, resolved before the stop", true, true},
        {"set_callback, resolved after the stop", false, false},
        {"set_callback, resolved before the stop", false, true},
    };
    std::vector<VeltoClientFuture*> futures;
    for (std::size_t i = 0; i < std::size(cases); i++) {
        futures.push_back(velto_client_future_new(client));
        ASSERT_NE(futures.back(), nullptr);
        // Brings each future to the state of a started operation before the stop.
        api::ApiFuture::fromHandle(futures.back())->reset();
        if (cases[i].resolvedBeforeStop) {
            api::ApiFuture* f = api::ApiFuture::fromHandle(futures.back());
            api::postAndWait(ctx().getCoreIoContext(), [f] { f->resolve(make_error_code(CommonError::ok)); });
        }
    }
    velto_client_stop(client);
    // Created at full size because the atomics make a record impossible to copy or move, and
    // because the setters are given the records' addresses.
    std::vector<CallbackRecord> records(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        records[i].context = &ctx();
        if (cases[i].secondSetter) {
            EXPECT_EQ(velto_client_future_set_callback2(futures[i], &recordCallback, &records[i]),
                      VELTO_CLIENT_EC_STOPPED);
        } else {
            velto_client_future_set_callback(futures[i], &recordCallback, &records[i]);
        }
        api::ApiFuture* f = api::ApiFuture::fromHandle(futures[i]);
        if (!cases[i].resolvedBeforeStop) {
            // postAndWait still runs its task after the stop, which lets a late operation resolve
            // its future.
            api::postAndWait(ctx().getCoreIoContext(), [f] { f->resolve(make_error_code(CommonError::stopped)); });
        }
        // The stop does not change a result that was already there: the early cases keep OK, and
        // the late ones show the stopped error they were resolved with.
        EXPECT_EQ(velto_client_future_wait(futures[i]),
                  cases[i].resolvedBeforeStop ? VELTO_CLIENT_EC_OK : VELTO_CLIENT_EC_STOPPED);
    }
    // Time for a callback to run if one had been queued after all; the records must stay in place
    // until then.
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(records[i].calls, 0) << cases[i].name;
        velto_client_future_free(futures[i]);
    }
}

// An operation that completes after the stop posts its callback to a callback
// thread that has ended: the callback is dropped, and nothing it would hold
// keeps the context alive.
TEST_F(FutureTest, CallbacksAfterTheCallbackThreadEndedDoNotKeepTheContextAlive)
{
    std::weak_ptr<api::ApiContext> weak = ctxRef();
    future().reset();
    // Set while the client is still running, so the future accepts it and tries to deliver it when
    // it resolves below.
    velto_client_future_set_callback(handle, &recordCallback, &record);
    auto operation = future().shared_from_this();
    velto_client_stop(client);
    api::postAndWait(ctx().getCoreIoContext(), [operation] { operation->resolve(make_error_code(CommonError::ok)); });
    operation.reset();
    velto_client_future_free(handle);
    handle = nullptr;
    // Taken out first, so that the free sends no records to the sink.
    velto_client_set_log_callback(client, nullptr, nullptr);
    velto_client_free(client);
    client = nullptr;
    // The operation, the future and the client have all been given up, so a context that is still
    // alive would be held by the dropped callback.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(record.calls, 0);
}

// A callback that is still running when the stop's grace runs out leaves the
// callbacks queued behind it unrun; they are released, not kept for ever.
TEST_F(FutureTest, CallbacksQueuedBehindASlowOneAreReleasedAtStop)
{
    std::weak_ptr<api::ApiContext> weak = ctxRef();
    std::promise<void> entered;
    auto slow = [](VeltoClientFuture*, VeltoClientError, void* data) {
        static_cast<std::promise<void>*>(data)->set_value();
        // Has to last longer than the time the stop allows a running callback; with a shorter
        // sleep the queued callback could still run and the count would not be 0.
        std::this_thread::sleep_for(800ms);
    };
    future().reset();
    completeOnCore(make_error_code(CommonError::ok));
    velto_client_future_set_callback(handle, slow, &entered);
    // The callback thread must be busy before the next callback is set, otherwise that one might
    // run first instead of queueing.
    entered.get_future().wait();

    VeltoClientFuture* queued = velto_client_future_new(client);
    api::ApiFuture::fromHandle(queued)->reset();
    api::ApiFuture::fromHandle(queued)->resolve(make_error_code(CommonError::ok));
    velto_client_future_set_callback(queued, &recordCallback, &record);
    // Freed while its callback is queued, so from here on the queue entry is what keeps this
    // future, and through it the context, alive.
    velto_client_future_free(queued);

    velto_client_set_log_callback(client, nullptr, nullptr);
    velto_client_stop(client);
    velto_client_future_free(handle);
    handle = nullptr;
    velto_client_free(client);
    client = nullptr;
    EXPECT_EQ(record.calls, 0);
    // Expires only if the callback left in the queue was destroyed along with what it held.
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace velto
