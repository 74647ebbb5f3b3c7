/*
 * Drives a Queue<int> on an io_context that no thread runs, so pushes and waits complete only when
 * a test calls run(). That lets each test fix which steps have happened before it checks or makes
 * the next call. Completed waits are collected in `delivered` in the order they finish, while push
 * results go to the handler given with the push, if there is one. The cases cover order, the
 * single pending wait, the size bound, and the different ends made by stop, close and destruction.
 */
#include <util/queue.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velto {
namespace {

// One completed wait. The tests read the item only where the wait succeeded.
struct Delivered {
    boost::system::error_code ec;
    int item;
};

class QueueTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // Declared after io so that it is destroyed first, as it is built on io's executor.
    std::unique_ptr<Queue<int>> queue = std::make_unique<Queue<int>>(io.get_executor());
    std::vector<Delivered> delivered;

    Queue<int>::WaitHandler recorder()
    {
        return [this](const boost::system::error_code& ec, const int& item) { delivered.push_back({ec, item}); };
    }
    void run()
    {
        // A run that has used up its work leaves the context stopped, and a further run() would
        // return at once without this restart. A wait still pending in the queue does not keep
        // run() from returning.
        io.restart();
        io.run();
    }
};

TEST_F(QueueTest, ItemsBeforeAWaitArriveInOrderOnePerWait)
{
    for (int i = 1; i <= 3; i++) {
        queue->push(i, nullptr);
    }
    run();
    for (int i = 1; i <= 3; i++) {
        queue->waitForItem(recorder());
        EXPECT_EQ(delivered.size(), static_cast<std::size_t>(i - 1)) << "a wait never completes inside the call";
        run();
    }
    ASSERT_EQ(delivered.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(delivered[i].ec, make_error_code(QueueError::ok));
        EXPECT_EQ(delivered[i].item, i + 1);
    }
}

TEST_F(QueueTest, SecondWaitIsRefusedAndTheFirstStillGetsTheItem)
{
    queue->waitForItem(recorder());
    queue->waitForItem(recorder());
    run();
    ASSERT_EQ(delivered.size(), 1u);
    // The refusal of the second wait is recorded first, since the first wait is still pending;
    // that one then gets 7 as the second entry.
    EXPECT_EQ(delivered[0].ec, make_error_code(CommonError::operation_in_progress));
    queue->push(7, nullptr);
    run();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_FALSE(delivered[1].ec);
    EXPECT_EQ(delivered[1].item, 7);
}

TEST_F(QueueTest, WaitStartedFromItsOwnCompletionReceivesTheNextItem)
{
    std::vector<int> got;
    // A named std::function, so that the handler can pass itself to the next wait. It refers to
    // locals, so no wait may outlive this test body.
    std::function<void(const boost::system::error_code&, const int&)> again;
    again = [&](const boost::system::error_code& ec, const int& item) {
        if (ec) {
            return;
        }
        got.push_back(item);
        queue->waitForItem(again);
    };
    queue->waitForItem(again);
    queue->push(1, nullptr);
    queue->push(2, nullptr);
    run();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    // After item 2 the handler is waiting again. Stop ends that wait with an error, on which the
    // handler returns without starting another, and the last run delivers this while the locals
    // still exist.
    queue->stop();
    run();
}

TEST_F(QueueTest, BoundRefusesAndShrinkingDropsOldest)
{
    queue->setMaxSize(2);
    std::vector<boost::system::error_code> results;
    for (int i = 1; i <= 3; i++) {
        queue->push(i, [&](const boost::system::error_code& ec) { results.push_back(ec); });
    }
    run();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    // With a bound of 2, pushes 1 and 2 fit and 3 is refused without displacing them; shrinking to
    // 1 then discards 1 and keeps 2.
    EXPECT_EQ(results[2], make_error_code(QueueError::queue_full));
    EXPECT_EQ(results[2].message(), "queue is full");
    EXPECT_EQ(queue->size(), 2u);
    queue->setMaxSize(1);
    queue->waitForItem(recorder());
    run();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].item, 2) << "the oldest item was dropped";
}

TEST_F(QueueTest, StopEndsPendingAndLaterWaitsAndRefusesPushes)
{
    queue->push(1, nullptr);
    run();
    queue->waitForItem(recorder()); // takes item 1
    run();
    queue->waitForItem(recorder()); // pending
    run();
    queue->push(5, nullptr);
    queue->stop();
    queue->stop();
    boost::system::error_code pushResult;
    queue->push(9, [&](const boost::system::error_code& ec) { pushResult = ec; });
    queue->waitForItem(recorder());
    run();
    // Item 1, the wait that was pending at the stop, and the wait begun after it: the repeated
    // stop adds no completion, and 5 reaches no wait.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].item, 1);
    // stop acts at once while the push of 5 is still a posted step.
    EXPECT_EQ(delivered[1].ec, make_error_code(CommonError::stopped));
    EXPECT_EQ(delivered[2].ec, make_error_code(CommonError::stopped));
    EXPECT_EQ(pushResult, make_error_code(CommonError::stopped));
}

TEST_F(QueueTest, CloseDrainsThenEnds)
{
    for (int i = 1; i <= 3; i++) {
        queue->push(i, nullptr);
    }
    run();
    // Unlike stop, close keeps what is already queued: three waits still receive 1, 2 and 3, and
    // only the fourth ends as stopped. The push of 4 is refused although items remain.
    queue->close();
    boost::system::error_code pushResult;
    queue->push(4, [&](const boost::system::error_code& ec) { pushResult = ec; });
    for (int i = 0; i < 4; i++) {
        queue->waitForItem(recorder());
        run();
    }
    ASSERT_EQ(delivered.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(delivered[i].ec);
        EXPECT_EQ(delivered[i].item, i + 1);
    }
    EXPECT_EQ(delivered[3].ec, make_error_code(CommonError::stopped));
    EXPECT_EQ(pushResult, make_error_code(CommonError::stopped));
}

TEST_F(QueueTest, DestroyedQueueRunsNoQueuedStep)
{
    bool pushCompleted = false;
    queue->push(1, [&](const boost::system::error_code&) { pushCompleted = true; });
    queue->waitForItem(recorder());
    // The queue goes before io has run anything, so neither the push handler nor the wait handler
    // may be called by the run that follows, not even with an error.
    queue.reset();
    run();
    EXPECT_FALSE(pushCompleted);
    EXPECT_TRUE(delivered.empty());
}

TEST(QueueErrorCategory, NamesAndMessages)
{
    EXPECT_STREQ(QueueError::instance().name(), "Queue errors");
    EXPECT_EQ(make_error_code(QueueError::ok).message(), "Success");
    EXPECT_EQ(make_error_code(QueueError::operation_in_progress).message(), "operation in progress");
    // A number without a text of its own gets a fallback that includes the number.
    EXPECT_EQ(QueueError::instance().message(9), "default error message 9");
}

} // namespace
} // namespace velto
